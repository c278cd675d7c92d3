// Template, snippet and rendering commands. Renderings only read: they run on a reader and
// never signal a write.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/core.h"
#include "commands/families.h"
#include "db/templates.h"

namespace qv::commands {

namespace {

struct TemplateSaveArg {
  db::Template tmpl;
};
void JsonFields(json::Binder& b, TemplateSaveArg& a) { b.Name("commands.templateSaveArg").Field("template", a.tmpl); }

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

void RegisterPlans() {
  Register("template_list",
           Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::TemplatesList(q); }); }));
  Register("template_save", Bind<TemplateSaveArg>([](Ctx& c, TemplateSaveArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::TemplatesSave(q, a.tmpl); });
           }));
  Register("template_delete", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::TemplatesDelete(q, a.id); });
           }));
  Register("template_render", Bind<TemplateRenderArg>([](Ctx& c, TemplateRenderArg& a) {
             return db::ReadV(*c.S.DB, [&](db::Q& q) {
               return db::TemplatesRenderTemplate(q, a.templateId, a.contactId, a.dealId);
             });
           }));
  Register("text_render", Bind<TextRenderArg>([](Ctx& c, TextRenderArg& a) {
             return db::ReadV(*c.S.DB, [&](db::Q& q) {
               return db::TemplatesRender(q, a.subject, a.body, a.contactId, a.dealId);
             });
           }));
  Register("snippet_list",
           Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::TemplatesSnippetList(q); }); }));
  Register("snippet_save", Bind<SnippetSaveArg>([](Ctx& c, SnippetSaveArg& a) {
             return WriteS(c.S, [&](db::Q& q) {
               return db::TemplatesSnippetSave(q, a.snippet.ID, a.snippet.Shortcut, a.snippet.Body);
             });
           }));
  Register("snippet_delete", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::TemplatesSnippetDelete(q, a.id); });
           }));
}

}  // namespace qv::commands
