// create_contact, update_contact, add_tag, set_lifecycle and merge_contacts.
#include <algorithm>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "crmtools/writetools.h"
#include "db/companies.h"
#include "db/contacts.h"
#include "db/leads.h"
#include "db/merge.h"
#include "db/tags.h"

namespace qv::crmtools::detail {

namespace {

json::Value Obj() { return json::Value::MakeObject(); }

// A null before is left out altogether, so a creation, which passes {}, shows only "after". The
// Set calls move both values into the result.
json::Value Preview(json::Value before, json::Value after) {
  json::Value p = Obj();
  if (!before.IsNull()) p.Set("before", std::move(before));
  p.Set("after", std::move(after));
  return p;
}

// ---- create_contact ----

Result<Proposal> CreateContactPropose(ToolCtx&, const CreateContact& a) {
  // The trimmed name serves the check and the summary, while the preview keeps the text as given:
  // " Cy " yields the summary "Create contact Cy" and the preview name " Cy ".
  const std::string_view name = TrimSpace(a.Name);
  if (name.empty()) return Fail(apperr::Validation("A contact needs a name"));
  json::Value after = Obj();
  after.Set("name", a.Name);
  after.Set("email", TextOrNull(a.Email));
  after.Set("phone", TextOrNull(a.Phone));
  after.Set("title", TextOrNull(a.Title));
  after.Set("company", TextOrNull(a.Company));
  json::Value tags = json::Value::MakeArray();
  for (const std::string& t : a.Tags) tags.Push(t);
  after.Set("tags", std::move(tags));
  return Proposal{"Create contact " + std::string(name), Preview({}, std::move(after)), false};
}

// Works from the raw arguments again, not from the proposal, so trimming is repeated here. Company
// and tags are resolved first because the contact row needs their ids. The undo record names the
// contact alone: a company or tag made on the way stays after an undo.
Result<Executed> CreateContactExecute(db::Q& q, const CreateContact& a) {
  db::ContactInput in;
  in.Name = std::string(TrimSpace(a.Name));
  in.Email = a.Email;
  in.Phone = a.Phone;
  in.Title = a.Title;
  // A blank company counts as none. Otherwise the trimmed name is looked up, so " Acme " links the
  // existing Acme instead of making a second one.
  if (a.Company && !TrimSpace(*a.Company).empty()) {
    in.CompanyID = QV_TRY(db::CompaniesFindOrCreate(q, TrimSpace(*a.Company)));
  }
  // TagsCreate also returns a tag that already exists. With vip stored as 2, the list "#vip",
  // "vip", "New" gives ids 2, 2 and a new one, and TagIDs ends with two entries.
  for (const std::string& t : a.Tags) {
    db::Tag tag = QV_TRY(db::TagsCreate(q, t, std::nullopt));
    // "#vip" and "vip" are one tag: carried, and announced to the rules, once.
    if (std::find(in.TagIDs.begin(), in.TagIDs.end(), tag.ID) == in.TagIDs.end()) in.TagIDs.push_back(tag.ID);
  }
  in.Source = "assistant";
  db::Contact c = QV_TRY(db::ContactsCreate(q, in));
  json::Value undo = Obj();
  undo.Set("contact_id", c.ID);
  return Executed{"Created " + c.Name, {{"contact", c.ID}}, std::move(undo)};
}

Status CreateContactUndo(db::Q& q, const json::Value& undo) {
  // Read before the delete, so a record without a usable contact_id returns an error and touches
  // no row. The span below points at this local, which must live until the call returns.
  const int64_t id = QV_TRY(UndoInt(undo, "contact_id"));
  QV_TRY(db::ContactsSoftDelete(q, std::span<const int64_t>(&id, 1)));
  return {};
}

// ---- update_contact ----

Result<Proposal> UpdateContactPropose(ToolCtx& ctx, const UpdateContact& a) {
  // Called for its check only, and the name is dropped. A contact hidden from the assistant fails
  // here as not found, before its fields are read for the preview.
  QV_TRY(ContactName(ctx, a.ID));
  db::Contact c = QV_TRY(db::ContactsGet(ctx.Q, a.ID));
  json::Value before = Obj(), after = Obj();
  // Puts a field into both objects or into neither, so the two sides list the same keys. An empty
  // string still counts as given: email "" appears in "after" as "".
  auto add = [&](const char* key, const std::optional<std::string>& given, json::Value current) {
    if (!given) return;
    before.Set(key, std::move(current));
    after.Set(key, *given);
  };
  add("name", a.Name, json::Value(c.Name));
  add("email", a.Email, TextOrNull(c.Email));
  add("phone", a.Phone, TextOrNull(c.Phone));
  add("title", a.Title, TextOrNull(c.Title));
  add("notes", a.Notes, TextOrNull(c.Notes));
  // Counts the fields that were given and compares no values, so sending the current title again
  // is still accepted as a change.
  if (after.size() == 0) return Fail(apperr::Validation("Nothing to change"));
  return Proposal{"Update " + c.Name, Preview(std::move(before), std::move(after)), false};
}

// Stored texts come back as they were kept: empty ones as null.
json::Value StoredText(const std::optional<std::string>& v) {
  return v && !v->empty() ? json::Value(*v) : json::Value();
}

Result<Executed> UpdateContactExecute(db::Q& q, const UpdateContact& a) {
  // Must be read before ContactsUpdate, since the undo record below is built from the old values
  // and the update overwrites them.
  db::Contact old = QV_TRY(db::ContactsGet(q, a.ID));
  db::ContactPatch p;
  p.Name = a.Name;
  // Only given arguments enter the patch. An empty string goes in as a value, and an email of ""
  // ends up stored as NULL.
  if (a.Email) p.Email = json::Opt<std::string>::Of(*a.Email);
  if (a.Phone) p.Phone = json::Opt<std::string>::Of(*a.Phone);
  if (a.Title) p.Title = json::Opt<std::string>::Of(*a.Title);
  if (a.Notes) p.Notes = json::Opt<std::string>::Of(*a.Notes);
  db::Contact c = QV_TRY(db::ContactsUpdate(q, a.ID, p));
  json::Value undo = Obj();
  // Records all the texts, including those this call leaves alone. An undo therefore also reverts
  // later edits by hand: phone 111 changed to 999 goes back to 111.
  undo.Set("id", a.ID);
  undo.Set("name", old.Name);
  undo.Set("email", StoredText(old.Email));
  undo.Set("phone", StoredText(old.Phone));
  undo.Set("title", StoredText(old.Title));
  undo.Set("notes", StoredText(old.Notes));
  return Executed{"Updated " + c.Name, {{"contact", a.ID}}, std::move(undo)};
}

Status UpdateContactUndo(db::Q& q, const json::Value& undo) {
  const int64_t id = QV_TRY(UndoInt(undo, "id"));
  // Turns both a null and a missing key into an explicit clear, which differs from leaving the
  // field out of the patch. The record must therefore hold every key, or the undo would erase a
  // text it does not mention.
  auto text = [&](std::string_view key) -> json::Opt<std::string> {
    const json::Value* v = undo.Find(key);
    if (v && v->IsString()) return json::Opt<std::string>::Of(v->AsString());
    return json::Opt<std::string>::Clear();
  };
  db::ContactPatch p;
  // The name has no cleared form here: without a string in the record it is simply not patched.
  if (const json::Value* n = undo.Find("name"); n && n->IsString()) p.Name = n->AsString();
  p.Email = text("email");
  p.Phone = text("phone");
  p.Title = text("title");
  p.Notes = text("notes");
  QV_TRY(db::ContactsUpdate(q, id, p));
  return {};
}

// ---- add_tag ----

Result<Proposal> AddTagPropose(ToolCtx& ctx, const AddTag& a) {
  // Comes before the tag check, so a hidden contact with a blank tag is reported as not found, not
  // as a missing tag name.
  const std::string name = QV_TRY(ContactName(ctx, a.ContactID));
  const std::string_view tag = TrimSpace(a.Tag);
  if (tag.empty()) return Fail(apperr::Validation("Name the tag"));
  json::Value after = Obj();
  // Only the outer spaces go: " #VIP " is shown as "#VIP", even if execution then resolves it to a
  // stored tag named vip.
  after.Set("tag", std::string(tag));
  return Proposal{"Add tag " + std::string(tag) + " to " + name, Preview({}, std::move(after)), false};
}

Result<Executed> AddTagExecute(db::Q& q, const AddTag& a) {
  db::Tag tag = QV_TRY(db::TagsCreate(q, a.Tag, std::nullopt));
  // Has to run before the tagging below, after which the link would exist in either case and the
  // answer would tell nothing.
  const bool had = QV_TRY(db::QueryOne<int64_t>(
                       q, "SELECT EXISTS (SELECT 1 FROM contact_tags WHERE contact_id = ?1 AND tag_id = ?2)",
                       a.ContactID, tag.ID)) != 0;
  QV_TRY(db::ContactsBulkTag(q, std::span<const int64_t>(&a.ContactID, 1), tag.ID, true));
  // Stays null when the contact carried the tag already. An undo record in that case would let
  // AddTagUndo remove a tag that this call did not add.
  json::Value undo;
  if (!had) {
    undo = Obj();
    undo.Set("contact_id", a.ContactID);
    undo.Set("tag_id", tag.ID);
  }
  return Executed{"Tagged " + tag.Name, {{"contact", a.ContactID}}, std::move(undo)};
}

Status AddTagUndo(db::Q& q, const json::Value& undo) {
  const int64_t tag = QV_TRY(UndoInt(undo, "tag_id"));
  const int64_t contact = QV_TRY(UndoInt(undo, "contact_id"));
  // The final false takes the tag off the contact. The tag itself is not deleted, even if
  // AddTagExecute created it.
  return db::ContactsBulkTag(q, std::span<const int64_t>(&contact, 1), tag, false);
}

// ---- set_lifecycle ----

bool IsLifecycle(std::string_view s) { return s == "lead" || s == "qualified" || s == "customer" || s == "archived"; }

Result<Proposal> SetLifecyclePropose(ToolCtx& ctx, const SetLifecycle& a) {
  const std::string name = QV_TRY(ContactName(ctx, a.ContactID));
  // The comparison is exact, so "Customer" with a capital is refused. It follows the contact
  // lookup, and a hidden contact is therefore reported first.
  if (!IsLifecycle(a.Lifecycle)) {
    return Fail(apperr::Validation("lifecycle is lead, qualified, customer or archived"));
  }
  db::Contact c = QV_TRY(db::ContactsGet(ctx.Q, a.ContactID));
  json::Value before = Obj(), after = Obj();
  before.Set("lifecycle", c.Lifecycle);
  after.Set("lifecycle", a.Lifecycle);
  return Proposal{"Set " + name + " to " + a.Lifecycle, Preview(std::move(before), std::move(after)), false};
}

Result<Executed> SetLifecycleExecute(db::Q& q, const SetLifecycle& a) {
  // Fetched before the change because c.Lifecycle goes into the undo record as the former state.
  db::Contact c = QV_TRY(db::ContactsGet(q, a.ContactID));
  QV_TRY(db::LeadsSetLifecycle(q, a.ContactID, a.Lifecycle, std::nullopt));
  json::Value undo = Obj();
  undo.Set("contact_id", a.ContactID);
  undo.Set("lifecycle", c.Lifecycle);
  return Executed{"Set to " + a.Lifecycle, {{"contact", a.ContactID}}, std::move(undo)};
}

// Restores the lifecycle only. A contact archived with a reason comes back as archived with an
// empty reason, because the record does not carry it.
Status SetLifecycleUndo(db::Q& q, const json::Value& undo) {
  std::string lifecycle = "lead";
  if (const json::Value* v = undo.Find("lifecycle"); v && v->IsString()) lifecycle = v->AsString();
  const int64_t id = QV_TRY(UndoInt(undo, "contact_id"));
  return db::LeadsSetLifecycle(q, id, lifecycle, std::nullopt);
}

// ---- merge_contacts ----

Result<Proposal> MergePropose(ToolCtx& ctx, const MergeContacts& a) {
  // Compared before either lookup, so two equal ids get this message even if no such contact
  // exists.
  if (a.SurvivorID == a.OtherID) return Fail(apperr::Validation("Pick two different contacts"));
  const std::string keep = QV_TRY(ContactName(ctx, a.SurvivorID));
  const std::string other = QV_TRY(ContactName(ctx, a.OtherID));
  json::Value preview = Obj();
  preview.Set("keep", keep);
  preview.Set("merge", other);
  // The true sets AlwaysAsk, which the other tools in this file leave false. The preview names the
  // contact kept and the one merged in place of a before and after pair.
  return Proposal{"Merge " + other + " into " + keep, std::move(preview), true};
}

Result<Executed> MergeExecute(db::Q& q, const MergeContacts& a) {
  // The merge id is all that MergeUndo needs, as MergeUnmerge restores both contacts from it. Both
  // ids are reported as touched, since the merge changes more than the survivor.
  const int64_t mergeID = QV_TRY(db::MergeMerge(q, "contact", a.SurvivorID, a.OtherID, {}));
  json::Value undo = Obj();
  undo.Set("merge_id", mergeID);
  return Executed{"Merged", {{"contact", a.SurvivorID}, {"contact", a.OtherID}}, std::move(undo)};
}

Status MergeUndo(db::Q& q, const json::Value& undo) {
  const int64_t id = QV_TRY(UndoInt(undo, "merge_id"));
  QV_TRY(db::MergeUnmerge(q, id));
  return {};
}

}  // namespace

// Binds each tool name to its three steps. The template argument is the struct that the propose
// and execute functions take, while undo functions get only the JSON record, so the keys written
// by an execute function must match those its undo reads.
void AddContactTools(WriteTable& t) {
  t["create_contact"] = MakeTool<CreateContact>(CreateContactPropose, CreateContactExecute, CreateContactUndo);
  t["update_contact"] = MakeTool<UpdateContact>(UpdateContactPropose, UpdateContactExecute, UpdateContactUndo);
  t["add_tag"] = MakeTool<AddTag>(AddTagPropose, AddTagExecute, AddTagUndo);
  t["set_lifecycle"] = MakeTool<SetLifecycle>(SetLifecyclePropose, SetLifecycleExecute, SetLifecycleUndo);
  t["merge_contacts"] = MakeTool<MergeContacts>(MergePropose, MergeExecute, MergeUndo);
}

}  // namespace qv::crmtools::detail
