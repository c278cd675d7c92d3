// Product and quote commands: the catalogue, a deal's quotes and their status.
#include <optional>
#include <string>

#include "commands/core.h"
#include "commands/families.h"
#include "db/quotes.h"

namespace qv::commands {

namespace {

struct ProductArg {
  db::Product product;
};
void JsonFields(json::Binder& b, ProductArg& a) { b.Name("commands.productArg").Field("product", a.product); }

struct DealIdArg {
  int64_t dealId = 0;
};
void JsonFields(json::Binder& b, DealIdArg& a) { b.Name("commands.dealIdArg").Field("dealId", a.dealId); }

struct QuoteUpdateArg {
  int64_t id = 0;
  db::QuoteInput input;
};
void JsonFields(json::Binder& b, QuoteUpdateArg& a) {
  b.Name("commands.quoteUpdateArg").Field("id", a.id).Field("input", a.input);
}

struct QuoteStatusArg {
  int64_t id = 0;
  std::string status;
};
void JsonFields(json::Binder& b, QuoteStatusArg& a) {
  b.Name("commands.quoteStatusArg").Field("id", a.id).Field("status", a.status);
}

}  // namespace

void RegisterQuotes() {
  Register("product_list",
           Bind0([](Ctx& c) { return db::ReadV(*c.S.DB, [](db::Q& q) { return db::QuotesProductList(q); }); }));
  Register("product_save", Bind<ProductArg>([](Ctx& c, ProductArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::QuotesProductSave(q, a.product); });
           }));
  Register("quotes_for_deal", Bind<DealIdArg>([](Ctx& c, DealIdArg& a) {
             return db::ReadV(*c.S.DB, [&](db::Q& q) { return db::QuotesForDeal(q, a.dealId); });
           }));
  Register("quote_create", Bind<DealIdArg>([](Ctx& c, DealIdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::QuotesCreate(q, a.dealId); });
           }));
  Register("quote_update", Bind<QuoteUpdateArg>([](Ctx& c, QuoteUpdateArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::QuotesUpdate(q, a.id, a.input); });
           }));
  Register("quote_set_status", Bind<QuoteStatusArg>([](Ctx& c, QuoteStatusArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::QuotesSetStatus(q, a.id, a.status); });
           }));
  Register("quote_duplicate", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::QuotesDuplicate(q, a.id); });
           }));
  Register("quote_delete", Bind<IdArg>([](Ctx& c, IdArg& a) {
             return WriteS(c.S, [&](db::Q& q) { return db::QuotesDelete(q, a.id); });
           }));
}

}  // namespace qv::commands
