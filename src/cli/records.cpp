/*
 * Decodes the service's JSON response bodies into the CLI's record structs. decodeOne and
 * decodeArray parse the first JSON value of a body and pass each object to decodeObject.
 * decodeObject builds a Fields helper and runs a per-record fill function, which calls str,
 * boolean, integer or raw once per member. A top-level null gives an empty record or list. The
 * first type or range mismatch fails the whole decode, with a message naming the record and key,
 * such as "field VMResponse.cid".
 */
#include "cli/records.h"

#include <charconv>
#include <limits>

namespace ovra::cli {

namespace {

using json::Kind;
using json::Value;

// The message names the JSON kind actually found (via json::kindName), the place, and the expected
// type, in the wording the tests compare against.
Error typeError(const Value& v, std::string_view where, std::string_view type) {
  return newError("json: cannot unmarshal {} into {} of type {}", json::kindName(v.kind), where, type);
}

// Collects the first decoding problem; later fields are still visited so the shape stays simple.
struct Fields {
  // The object being decoded; it must outlive the Fields value, which only refers to it.
  const Value& obj;
  // Record name used only to build error locations such as "field ImageResponse.size".
  const char* record;
  // Stays empty until note stores the first problem.
  Error err;

  // Absent and null members both give nullptr, so a null leaves the target at its default value
  // instead of failing.
  const Value* get(const char* key) {
    const Value* v = obj.find(key);
    return (v && v->kind != Kind::Null) ? v : nullptr;
  }
  // Only the first error is kept; later mismatches in the same object are visited but dropped.
  void note(Error e) {
    if (!err) err = std::move(e);
  }
  std::string where(const char* key) const { return fmt::format("field {}.{}", record, key); }
  void str(const char* key, std::string& out) {
    if (const Value* v = get(key)) {
      if (v->kind == Kind::String) out = v->str();
      else note(typeError(*v, where(key), "string"));
    }
  }
  void boolean(const char* key, bool& out) {
    if (const Value* v = get(key)) {
      // For a Bool value the raw text is "true" or "false", so comparing with "true" gives the
      // flag.
      if (v->kind == Kind::Bool) out = v->raw == "true";
      else note(typeError(*v, where(key), "bool"));
    }
  }
  template <class Int>
  void integer(const char* key, Int& out, const char* typeName) {
    const Value* v = get(key);
    if (!v) return;
    // Returning note(...) works because note returns void; the target keeps its old value.
    if (v->kind != Kind::Number) return note(typeError(*v, where(key), typeName));
    Int parsed{};
    // from_chars must succeed and consume the whole raw text. "1.5" stops at the dot, "4294967296"
    // is out of range for uint32, and "-1" is rejected for an unsigned type; each gives the
    // "cannot unmarshal number" error.
    auto [p, ec] = std::from_chars(v->raw.data(), v->raw.data() + v->raw.size(), parsed);
    if (ec != std::errc() || p != v->raw.data() + v->raw.size()) {
      return note(newError("json: cannot unmarshal number {} into {} of type {}", v->raw, where(key), typeName));
    }
    out = parsed;
  }
  // Unlike the other readers, this uses obj.find directly, so null becomes the text "null", while
  // an absent key leaves the optional empty.
  void raw(const char* key, std::optional<std::string>& out) {
    // A raw member keeps even a JSON null as its text.
    if (const Value* v = obj.find(key)) out = std::string(v->raw);
  }
};

template <class T, class Fill>
Result<T> decodeObject(const Value& v, const char* record, Fill fill) {
  // Value-initialised, so fields missing from the JSON keep the defaults declared in the record
  // struct.
  T out{};
  // A top-level null is not an error: it decodes to a default record.
  if (v.kind == Kind::Null) return out;
  // Arrays, strings and numbers fail here with where "value" and type equal to the record name.
  if (v.kind != Kind::Object) return fail(typeError(v, "value", record));
  Fields f{v, record, {}};
  fill(f, out);
  // The fill always runs to the end; the stored first error, if any, decides the result.
  if (f.err) return fail(f.err);
  return out;
}

template <class T, class Fill>
Result<std::vector<T>> decodeArray(std::string_view body, const char* record, Fill fill) {
  // A parse failure is returned unchanged; for an empty body the test expects the message "EOF".
  auto doc = json::parseFirst(body);
  if (!doc) return fail(doc.error());
  std::vector<T> out;
  if (doc->kind == Kind::Null) return out;
  // The expected type is written as "[]" plus the record name, for example "[]VMResponse".
  if (doc->kind != Kind::Array) return fail(typeError(*doc, "value", fmt::format("[]{}", record)));
  for (const auto& el : doc->elements) {
    auto item = decodeObject<T>(el, record, fill);
    // One bad element fails the whole list; the elements already decoded are discarded.
    if (!item) return fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

template <class T, class Fill>
Result<T> decodeOne(std::string_view body, const char* record, Fill fill) {
  auto doc = json::parseFirst(body);
  if (!doc) return fail(doc.error());
  return decodeObject<T>(*doc, record, fill);
}

// Shared by decodeVM and decodeVMList, so a single record and a list follow the same rules; cid is
// read as uint32, range 0 to 4294967295.
void fillVM(Fields& f, VMResponse& r) {
  f.str("id", r.ID);
  f.str("name", r.Name);
  f.integer("cid", r.CID, "uint32");
  f.str("status", r.Status);
  f.str("console_path", r.ConsolePath);
  f.str("ipv6_address", r.IPv6Address);
}

}  // namespace

Result<VMResponse> decodeVM(std::string_view body) { return decodeOne<VMResponse>(body, "VMResponse", fillVM); }

Result<std::vector<VMResponse>> decodeVMList(std::string_view body) {
  return decodeArray<VMResponse>(body, "VMResponse", fillVM);
}

Result<VMStateResponse> decodeVMState(std::string_view body) {
  return decodeOne<VMStateResponse>(body, "VMStateResponse", [](Fields& f, VMStateResponse& r) {
    f.str("status", r.Status);
    f.str("state", r.State);
  });
}

Result<std::vector<ReportResponse>> decodeReports(std::string_view body) {
  return decodeArray<ReportResponse>(body, "ReportResponse", [](Fields& f, ReportResponse& r) {
    f.str("timestamp", r.Timestamp);
    f.str("message", r.Message);
    // Data keeps the member's JSON text as sent, so numbers and spacing survive for later
    // re-indenting.
    f.raw("data", r.Data);
  });
}

Result<std::vector<ImageResponse>> decodeImages(std::string_view body) {
  return decodeArray<ImageResponse>(body, "ImageResponse", [](Fields& f, ImageResponse& r) {
    f.str("name", r.Name);
    f.str("path", r.Path);
    // Size is read as int64; a fraction or a value beyond the int64 range fails the decode.
    f.integer("size", r.Size, "int64");
    f.str("digest", r.Digest);
  });
}

Result<std::vector<SessionInfo>> decodeSessions(std::string_view body) {
  return decodeArray<SessionInfo>(body, "SessionInfo", [](Fields& f, SessionInfo& r) {
    f.str("name", r.Name);
    f.str("command", r.Command);
    f.str("created_at", r.CreatedAt);
    // A non-boolean "attached", such as the string "yes", fails the decode.
    f.boolean("attached", r.Attached);
  });
}

Result<PasswordResponse> decodePassword(std::string_view body) {
  return decodeOne<PasswordResponse>(body, "PasswordResponse",
                                     [](Fields& f, PasswordResponse& r) { f.str("password", r.Password); });
}

Result<LoginSessionResponse> decodeLoginSession(std::string_view body) {
  return decodeOne<LoginSessionResponse>(body, "LoginSessionResponse", [](Fields& f, LoginSessionResponse& r) {
    f.str("session_id", r.SessionID);
    f.str("login_url", r.LoginURL);
  });
}

Result<LoginPollResponse> decodeLoginPoll(std::string_view body) {
  return decodeOne<LoginPollResponse>(body, "LoginPollResponse", [](Fields& f, LoginPollResponse& r) {
    f.str("status", r.Status);
    f.str("token", r.Token);
  });
}

}  // namespace ovra::cli
