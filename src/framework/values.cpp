// The value kinds behind flags. Each converts text into the variable it is bound to and leaves the
// variable alone when the text is rejected, so a failed parse never half-writes an option.
#include <fmt/format.h>

#include "base/duration.h"
#include "base/quote.h"
#include "framework/flags.h"
#include "framework/strconv.h"

namespace ovra::fw {

namespace {

// Shared text for bool values, used by String of the single, array and optional bool kinds.
std::string boolText(bool b) { return b ? "true" : "false"; }

// Binds one bool; Set accepts whatever parseBool accepts, and IsBool reports true, unlike the int,
// string, duration and choice kinds.
class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  bool IsBool() const override { return true; }
  Error Set(std::string_view text) override {
    bool v = false;
    if (Error err = parseBool(text, v)) return err;
    *p_ = v;
    return {};
  }
  std::string String() const override { return boolText(*p_); }
  std::string Type() const override { return "bool"; }

 private:
  // Each value kind keeps only a pointer to its bound variable, so that variable must outlive the
  // Value created for it.
  bool* p_;
};

class IntValue final : public Value {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  bool IsBool() const override { return false; }
  Error Set(std::string_view text) override {
    int64_t v = 0;
    // Bit size 64 gives parseInt the full int64_t range, matching the bound variable.
    if (Error err = parseInt(text, 64, v)) return err;
    *p_ = v;
    return {};
  }
  // to_string gives plain decimal text, e.g. -5 becomes "-5".
  std::string String() const override { return std::to_string(*p_); }
  std::string Type() const override { return "int"; }

 private:
  int64_t* p_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  bool IsBool() const override { return false; }
  Error Set(std::string_view text) override {
    auto d = parseDuration(text);
    // The duration parser's own error is returned unchanged.
    if (!d) return d.error();
    *p_ = *d;
    return {};
  }
  std::string String() const override { return formatDuration(*p_); }
  std::string Type() const override { return "duration"; }

 private:
  std::chrono::nanoseconds* p_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  bool IsBool() const override { return false; }
  // Any text, the empty string included, is accepted, so this Set never fails.
  Error Set(std::string_view text) override {
    p_->assign(text);
    return {};
  }
  std::string String() const override { return *p_; }
  std::string Type() const override { return "string"; }

 private:
  std::string* p_;
};

// Joins with a bare comma and no spaces: {1, 2, 3} gives "1,2,3", and an empty vector gives an
// empty string.
template <class T, class F>
std::string join(const std::vector<T>& v, F&& text) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += text(v[i]);
  }
  return out;
}

class BoolArrayValue final : public Value {
 public:
  explicit BoolArrayValue(std::vector<bool>* p) : p_(p) {}
  bool IsBool() const override { return true; }
  // Each Set appends one parsed value; elements already in the vector before the first Set stay,
  // since nothing clears them here.
  Error Set(std::string_view text) override {
    bool v = false;
    if (Error err = parseBool(text, v)) return err;
    p_->push_back(v);
    return {};
  }
  std::string String() const override { return join(*p_, [](bool b) { return boolText(b); }); }
  std::string Type() const override { return "bool"; }

 private:
  std::vector<bool>* p_;
};

class IntArrayValue final : public Value {
 public:
  explicit IntArrayValue(std::vector<int64_t>* p) : p_(p) {}
  bool IsBool() const override { return false; }
  Error Set(std::string_view text) override {
    int64_t v = 0;
    if (Error err = parseInt(text, 64, v)) return err;
    p_->push_back(v);
    return {};
  }
  std::string String() const override {
    return join(*p_, [](int64_t v) { return std::to_string(v); });
  }
  std::string Type() const override { return "int"; }

 private:
  std::vector<int64_t>* p_;
};

class StringArrayValue final : public Value {
 public:
  explicit StringArrayValue(std::vector<std::string>* p) : p_(p) {}
  bool IsBool() const override { return false; }
  Error Set(std::string_view text) override {
    // The first occurrence on the command line replaces the declared default; later ones add.
    if (!hasBeenSet_) {
      p_->clear();
      // hasBeenSet_ belongs to this Value object, so the clear happens once per Value, however
      // many command lines it sees.
      hasBeenSet_ = true;
    }
    // Splits on every comma and keeps empty pieces: "a,,b" adds "a", "", "b"; "a," adds "a", "";
    // an empty text adds one empty string.
    size_t start = 0;
    while (true) {
      const size_t comma = text.find(',', start);
      if (comma == std::string_view::npos) {
        p_->emplace_back(text.substr(start));
        break;
      }
      p_->emplace_back(text.substr(start, comma - start));
      start = comma + 1;
    }
    return {};
  }
  std::string String() const override {
    return join(*p_, [](const std::string& s) { return s; });
  }
  // Type shows the comma-separated form that Set splits.
  std::string Type() const override { return "value,..."; }

 private:
  std::vector<std::string>* p_;
  bool hasBeenSet_ = false;
};

// The optional kinds engage the optional only on a successful Set; String returns an empty string
// while it is unset, so unset reads differently from "false" or "0".
class BoolPtrValue final : public Value {
 public:
  explicit BoolPtrValue(std::optional<bool>* p) : p_(p) {}
  bool IsBool() const override { return true; }
  Error Set(std::string_view text) override {
    bool v = false;
    if (Error err = parseBool(text, v)) return err;
    *p_ = v;
    return {};
  }
  std::string String() const override { return *p_ ? boolText(**p_) : std::string(); }
  std::string Type() const override { return "bool"; }

 private:
  std::optional<bool>* p_;
};

class IntPtrValue final : public Value {
 public:
  explicit IntPtrValue(std::optional<int64_t>* p) : p_(p) {}
  bool IsBool() const override { return false; }
  Error Set(std::string_view text) override {
    int64_t v = 0;
    if (Error err = parseInt(text, 64, v)) return err;
    *p_ = v;
    return {};
  }
  std::string String() const override { return *p_ ? std::to_string(**p_) : std::string(); }
  std::string Type() const override { return "int"; }

 private:
  std::optional<int64_t>* p_;
};

class StringPtrValue final : public Value {
 public:
  explicit StringPtrValue(std::optional<std::string>* p) : p_(p) {}
  bool IsBool() const override { return false; }
  // Any text engages the optional, the empty string included.
  Error Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }
  std::string String() const override { return *p_ ? **p_ : std::string(); }
  std::string Type() const override { return "string"; }

 private:
  std::optional<std::string>* p_;
};

class DurationPtrValue final : public Value {
 public:
  explicit DurationPtrValue(std::optional<std::chrono::nanoseconds>* p) : p_(p) {}
  bool IsBool() const override { return false; }
  Error Set(std::string_view text) override {
    auto d = parseDuration(text);
    if (!d) return d.error();
    *p_ = *d;
    return {};
  }
  std::string String() const override { return *p_ ? formatDuration(**p_) : std::string(); }
  std::string Type() const override { return "duration"; }

 private:
  std::optional<std::chrono::nanoseconds>* p_;
};

// Accepts only text that equals one of choices_ exactly, case included, and stores it in the bound
// string.
class ChoiceValue final : public Value {
 public:
  ChoiceValue(std::string* p, std::vector<std::string> choices)
      : p_(p), choices_(std::move(choices)) {}
  bool IsBool() const override { return false; }
  Error Set(std::string_view text) override {
    for (const auto& c : choices_) {
      if (c == text) {
        p_->assign(text);
        return {};
      }
    }
    // For choices {"a", "b"} the message lists the valid ones as "a, b"; with no choices at all,
    // every Set fails.
    return errorf("{}: {} (valid: {})", ErrInvalidChoice, quote(text), joinWith(", "));
  }
  std::string String() const override { return *p_; }
  // Type shows the choices joined by "|", e.g. "a|b".
  std::string Type() const override { return joinWith("|"); }

 private:
  std::string joinWith(std::string_view sep) const {
    std::string out;
    for (size_t i = 0; i < choices_.size(); ++i) {
      if (i > 0) out += sep;
      out += choices_[i];
    }
    return out;
  }
  std::string* p_;
  std::vector<std::string> choices_;
};

}  // namespace

// Each factory returns an owning Value that writes through the given pointer; the pointer is
// stored and later dereferenced, so it must not be null.
std::unique_ptr<Value> newBoolValue(bool* p) { return std::make_unique<BoolValue>(p); }
std::unique_ptr<Value> newIntValue(int64_t* p) { return std::make_unique<IntValue>(p); }
std::unique_ptr<Value> newDurationValue(std::chrono::nanoseconds* p) {
  return std::make_unique<DurationValue>(p);
}
std::unique_ptr<Value> newStringValue(std::string* p) { return std::make_unique<StringValue>(p); }
std::unique_ptr<Value> newBoolArrayValue(std::vector<bool>* p) {
  return std::make_unique<BoolArrayValue>(p);
}
std::unique_ptr<Value> newIntArrayValue(std::vector<int64_t>* p) {
  return std::make_unique<IntArrayValue>(p);
}
std::unique_ptr<Value> newStringArrayValue(std::vector<std::string>* p) {
  return std::make_unique<StringArrayValue>(p);
}
std::unique_ptr<Value> newBoolPtrValue(std::optional<bool>* p) {
  return std::make_unique<BoolPtrValue>(p);
}
std::unique_ptr<Value> newIntPtrValue(std::optional<int64_t>* p) {
  return std::make_unique<IntPtrValue>(p);
}
std::unique_ptr<Value> newStringPtrValue(std::optional<std::string>* p) {
  return std::make_unique<StringPtrValue>(p);
}
std::unique_ptr<Value> newDurationPtrValue(std::optional<std::chrono::nanoseconds>* p) {
  return std::make_unique<DurationPtrValue>(p);
}
std::unique_ptr<Value> newChoiceValue(std::string* p, std::vector<std::string> choices) {
  return std::make_unique<ChoiceValue>(p, std::move(choices));
}

}  // namespace ovra::fw
