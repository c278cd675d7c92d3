// Plan, template, snippet and rendering commands. Renderings only read: they run on a reader
// and never signal a write. Starting and stopping a plan tell the reminder scheduler to look
// again whether or not the write went through.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/core.h"
#include "commands/families.h"
#include "db/plans.h"
#include "db/templates.h"

namespace qv::commands {

namespace {

// The object sits under "plan"; its steps and stage ids travel inside it and are saved in the same
// write.
struct PlanSaveArg {
  db::Plan plan;
};
void JsonFields(json::Binder& b, PlanSaveArg& a) { b.Name("commands.planSaveArg").Field("plan", a.plan); }

// Both record ids are optional for the decoder, but a start with neither is refused with a
// validation error from db::PlansStart.
struct PlanStartArg {
  int64_t planId = 0;
  std::optional<int64_t> contactId;
  std::optional<int64_t> dealId;
};
void JsonFields(json::Binder& b, PlanStartArg& a) {
  b.Name("commands.planStartArg").Field("planId", a.planId).Field("contactId", a.contactId).Field("dealId", a.dealId);
}

struct PlanStopArg {
  int64_t runId = 0;
  // Absent and empty differ: absent gets the default text in plan_stop, while "" is kept as an
  // empty reason.
  std::optional<std::string> reason;
};
void JsonFields(json::Binder& b, PlanStopArg& a) {
  b.Name("commands.planStopArg").Field("runId", a.runId).Field("reason", a.reason);
}

struct TemplateSaveArg {
  // Called tmpl because template is a C++ keyword; the JSON key is still "template", and decoding
  // errors use that name.
  db::Template tmpl;
};
void JsonFields(json::Binder& b, TemplateSaveArg& a) { b.Name("commands.templateSaveArg").Field("template", a.tmpl); }

// Without a contact or deal the render still succeeds: known placeholders become empty text and
// are listed under "empty". An id that is given but not found is an error.
struct TemplateRenderArg {
  int64_t templateId = 0;
  std::optional<int64_t> contactId;
  std::optional<int64_t> dealId;
};
void JsonFields(json::Binder& b, TemplateRenderArg& a) {
  b.Name("commands.templateRenderArg")
      .Field("templateId", a.templateId)
      .Field("contactId", a.contactId)
      .Field("dealId", a.dealId);
}

// Renders text passed in the call instead of a stored template, so it can serve text that was
// never saved. An absent subject comes back as null.
struct TextRenderArg {
  std::optional<std::string> subject;
  std::string body;
  std::optional<int64_t> contactId;
  std::optional<int64_t> dealId;
};
void JsonFields(json::Binder& b, TextRenderArg& a) {
  b.Name("commands.textRenderArg")
      .Field("subject", a.subject)
      .Field("body", a.body)
      .Field("contactId", a.contactId)
      .Field("dealId", a.dealId);
}

struct SnippetSaveArg {
  db::Snippet snippet;
};
void JsonFields(json::Binder& b, SnippetSaveArg& a) { b.Name("commands.snippetSaveArg").Field("snippet", a.snippet); }

}  // namespace

// Ties the plan, template and snippet command names to their handlers. The three groups share the
// argument types above and the same two routes, ReadV for reading and WriteS for changes.
void RegisterPlans() {
  Register("plan_list", Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::PlansList(q); }); }));
  Register("plan_save", Bind<PlanSaveArg>([](Ctx& c, PlanSaveArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::PlansSave(q, a.plan); });
           }));
  Register("plan_delete", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::PlansDelete(q, a.id); });
           }));
  Register("plan_start", Bind<PlanStartArg>([](Ctx& c, PlanStartArg& a) {
             // The result is held in a variable so that the hook runs after the write has ended;
             // returning it directly would leave no place for the call.
             auto run = WriteS(c.S, [&](db::Q& q) { return db::PlansStart(q, a.planId, a.contactId, a.dealId); });
             c.S.OnFollowupsChanged();
             return run;
           }));
  Register("plan_stop", Bind<PlanStopArg>([](Ctx& c, PlanStopArg& a) {
             // Only an absent reason is replaced; value_or leaves an empty string alone.
             const std::string reason = a.reason.value_or("Stopped by you");
             // A run that has already ended is no error: the write is committed without changing
             // anything and the answer is null. An unknown run id fails with not_found, and the
             // hook below still runs.
             Status st = WriteS(c.S, [&](db::Q& q) { return db::PlansStop(q, a.runId, reason); });
             c.S.OnFollowupsChanged();
             return st;
           }));
  Register("plan_runs",
           Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::PlansRunsRecent(q); }); }));
  Register("template_list",
           Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::TemplatesList(q); }); }));
  Register("template_save", Bind<TemplateSaveArg>([](Ctx& c, TemplateSaveArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::TemplatesSave(q, a.tmpl); });
           }));
  Register("template_delete", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::TemplatesDelete(q, a.id); });
           }));
  Register("template_render", Bind<TemplateRenderArg>([](Ctx& c, TemplateRenderArg& a) {
             // The template and the records it names are looked up within one read, and a missing
             // one ends the render with not_found.
             return db::ReadV(*c.S.DB, [&](db::Q& q) {
               return db::TemplatesRenderTemplate(q, a.templateId, a.contactId, a.dealId);
             });
           }));
  Register("text_render", Bind<TextRenderArg>([](Ctx& c, TextRenderArg& a) {
             return db::ReadV(
                 *c.S.DB, [&](db::Q& q) { return db::TemplatesRender(q, a.subject, a.body, a.contactId, a.dealId); });
           }));
  Register("snippet_list",
           Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::TemplatesSnippetList(q); }); }));
  Register("snippet_save", Bind<SnippetSaveArg>([](Ctx& c, SnippetSaveArg& a) {
             // The snippet goes in as separate fields, with the id deciding between a new row and
             // an update. The answer holds the shortcut as stored: " ;;ThankYou " comes back as
             // "thankyou".
             return WriteS(c.S, [&](db::Q& q) {
               return db::TemplatesSnippetSave(q, a.snippet.ID, a.snippet.Shortcut, a.snippet.Body);
             });
           }));
  Register("snippet_delete", Bind<IdArg>([](Ctx& c, IdArg& a) {
             // Deleting an id that is already gone succeeds with null, as template_delete and
             // plan_delete do.
             return WriteS(c.S, [&](db::Q& q) { return db::TemplatesSnippetDelete(q, a.id); });
           }));
}

}  // namespace qv::commands
