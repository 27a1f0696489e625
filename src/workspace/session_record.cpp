#include "workspace/session_record.hpp"

#include "git/refs.hpp"
#include "ids/ids.hpp"
#include "records/bind.hpp"
#include "text/quote.hpp"

namespace korvel::workspace {
namespace {
using records::JsonError;
using records::JsonResult;
using records::Value;
}  // namespace
}  // namespace korvel::workspace

KORVEL_JSON_WORDS(korvel::workspace::SessionState, "open", "closed");

namespace korvel::workspace {
namespace {

JsonResult<std::string> read_token(const Value& v, const records::ReadCtx& ctx) {
  auto r = token_from_json(v);
  if (!r) return ctx.at(v, std::move(r).error());
  return r;
}

JsonResult<std::string> read_branch(const Value& v, const records::ReadCtx& ctx) {
  auto r = branch_from_json(v);
  if (!r) return ctx.at(v, std::move(r).error());
  return r;
}

template <class T, JsonResult<T> (*Read)(const Value&, const records::ReadCtx&)>
JsonResult<std::optional<T>> read_optional(const Value& v, const records::ReadCtx& ctx) {
  if (v.is_null()) return std::optional<T>();
  auto r = Read(v, ctx);
  if (!r) return std::move(r).error();
  return std::optional<T>(std::move(r).value());
}

JsonResult<std::optional<std::uint64_t>> read_started(const Value& v, const records::ReadCtx& ctx) {
  if (v.is_null()) return std::optional<std::uint64_t>();
  auto r = records::JsonCodec<std::uint64_t>::read(v, ctx);
  if (!r) return std::move(r).error();
  if (*r == 0) return ctx.at(v, records::invalid_value(records::describe_found(v), "a start time above 0"));
  return std::optional<std::uint64_t>(*r);
}

JsonResult<LabelMap> read_labels(const Value& v, const records::ReadCtx& ctx) {
  if (!v.is_object()) return ctx.at(v, records::invalid_type(records::describe_found(v), "a map"));
  LabelMap out;
  for (const records::Member& m : v.as_object()) {
    auto r = records::JsonCodec<std::string>::read(m.value, ctx);
    if (!r) return std::move(r).error();
    out.insert_or_assign(m.key, std::move(r).value());
  }
  return out;
}

}  // namespace
}  // namespace korvel::workspace

template <>
struct korvel::records::JsonCodec<korvel::LabelMap> {
  static std::string expecting() { return "a map"; }
  static JsonResult<korvel::LabelMap> read(const Value& v, const ReadCtx& ctx) { return korvel::workspace::read_labels(v, ctx); }
  static void write(JsonWriter& w, const korvel::LabelMap& m) {
    w.begin_object();
    for (const auto& [k, e] : m) {
      w.key(k);
      w.string(e);
    }
    w.end_object();
  }
};

template <>
struct korvel::records::JsonCodec<korvel::workspace::Record> : korvel::records::RecordCodec<korvel::workspace::Record> {
  using R = korvel::workspace::Record;
  static constexpr std::string_view type_name = "Record";
  static const auto& fields() {
    namespace ws = korvel::workspace;
    static const auto f = records::fields(
        records::field("version", &R::version), records::field("token", &R::token).read_with(ws::read_token),
        records::field("identity", &R::identity), records::field("alias", &R::alias),
        records::field("branch", &R::branch).read_with(ws::read_branch),
        records::field("base", &R::base).read_with(ws::read_branch),
        records::field("change_base", &R::change_base).read_with(ws::read_optional<std::string, ws::read_branch>),
        records::field("stack_tip", &R::stack_tip), records::field("worktree", &R::worktree),
        records::field("clone", &R::clone), records::field("run_root", &R::run_root),
        records::field("slot", &R::slot), records::field("execution_checkout", &R::execution_checkout),
        records::field("publication_checkout", &R::publication_checkout), records::field("state", &R::state),
        records::field("owner_pid", &R::owner_pid),
        records::field("owner_started", &R::owner_started).read_with(ws::read_started),
        records::field("retried_by", &R::retried_by).read_with(ws::read_optional<std::string, ws::read_token>),
        records::field("labels", &R::labels).defaulted());
    return f;
  }
};

namespace korvel::workspace {

std::string_view session_state_word(SessionState state) { return records::JsonCodec<SessionState>::word(state); }

bool same_session(const Record& judged, const Record& now) {
  return judged.state == now.state && judged.owner_pid == now.owner_pid && judged.owner_started == now.owner_started &&
         judged.branch == now.branch && judged.identity == now.identity && judged.retried_by == now.retried_by;
}

JsonResult<std::string> token_from_json(const Value& value) {
  if (!value.is_string()) return records::invalid_type(records::describe_found(value), "a string");
  if (!ids::is_safe_component(value.as_string()))
    return records::json_error_custom(text::quoted(value.as_string()) + " is not a session token");
  return value.as_string();
}

JsonResult<std::string> branch_from_json(const Value& value) {
  if (!value.is_string()) return records::invalid_type(records::describe_found(value), "a string");
  auto checked = git::checked_branch_name(value.as_string());
  if (!checked.ok) return records::json_error_custom(checked.text);
  return value.as_string();
}

namespace {

records::JsonStatus put_path(Value& object, std::string_view key, const std::filesystem::path& p) {
  if (!records::valid_utf8(p.native())) return records::json_error_custom("path contains invalid UTF-8 characters");
  object.push_member(std::string(key), Value(p.native()));
  return {};
}

}  // namespace

JsonResult<Value> encode_session_record(const Record& r) {
  Value o = Value::object();
  o.push_member("version", Value(r.version));
  o.push_member("token", Value(r.token));
  o.push_member("identity", Value(r.identity));
  o.push_member("alias", Value(r.alias));
  o.push_member("branch", Value(r.branch));
  o.push_member("base", Value(r.base));
  if (r.change_base) o.push_member("change_base", Value(*r.change_base));
  if (r.stack_tip) o.push_member("stack_tip", Value(*r.stack_tip));
  KORVEL_JTRY(put_path(o, "worktree", r.worktree));
  KORVEL_JTRY(put_path(o, "clone", r.clone));
  KORVEL_JTRY(put_path(o, "run_root", r.run_root));
  if (r.slot) o.push_member("slot", Value(*r.slot));
  KORVEL_JTRY(put_path(o, "execution_checkout", r.execution_checkout));
  KORVEL_JTRY(put_path(o, "publication_checkout", r.publication_checkout));
  o.push_member("state", Value(std::string(session_state_word(r.state))));
  o.push_member("owner_pid", Value(r.owner_pid));
  if (r.owner_started) o.push_member("owner_started", Value(static_cast<unsigned long long>(*r.owner_started)));
  if (r.retried_by) o.push_member("retried_by", Value(*r.retried_by));
  if (!r.labels.empty()) {
    Value labels = Value::object();
    for (const auto& [k, v] : r.labels) labels.push_member(k, Value(v));
    o.push_member("labels", std::move(labels));
  }
  return o;
}

JsonResult<std::string> session_record_text(const Record& record) {
  auto encoded = encode_session_record(record);
  if (!encoded) return std::move(encoded).error();
  records::restore_unknown_keys(*encoded, record.preserved_keys);
  return records::to_pretty(*encoded) + "\n";
}

Result<Record> decode_session_record(std::string_view bytes, const std::filesystem::path& path,
                                     std::string_view token) {
  const std::string shown = path.string();
  constexpr std::string_view kRead = "read the session record at";
  // A repeated key counts with its last value.
  auto stored = records::parse_json(bytes);
  if (!stored) return records::json_failure(kRead, shown, stored.error());
  auto bound = records::JsonCodec<Record>::read(*stored, records::ReadCtx(bytes));
  if (!bound) return records::json_failure(kRead, shown, bound.error());
  Record record = std::move(bound).value();
  auto encoded = encode_session_record(record);
  if (encoded) record.preserved_keys = records::capture_unknown_keys(*stored, *encoded);
  if (record.version != kSessionRecordVersion)
    return Error::InvalidInput("the session record at " + shown + " declares version " +
                               std::to_string(record.version) + "; this build reads version 3");
  if (record.token != token)
    return Error::InvalidInput("the session record at " + shown + " is for " + text::quoted(record.token) +
                               ", not for " + text::quoted(token));
  const std::pair<std::string_view, const std::filesystem::path*> paths[] = {
      {"worktree", &record.worktree},
      {"clone", &record.clone},
      {"run root", &record.run_root},
      {"execution checkout", &record.execution_checkout},
      {"publication checkout", &record.publication_checkout}};
  for (const auto& [what, p] : paths)
    if (!p->is_absolute())
      return Error::InvalidInput("the session record at " + shown + " names a " + std::string(what) + " at " +
                                 p->string() + ", which is not an absolute path");
  return record;
}

}  // namespace korvel::workspace
