// Flag sets: the options of one command. A flag has a long name ("--vm"), an optional one-letter
// short name ("-v") and a typed value object bound to a variable of the command's options record.
// Parse reads long flags (value after "=" or in the next argument), clusters of short flags (value
// attached to the last letter or in the next argument), positional arguments anywhere between the
// flags, and "--", after which everything is an argument.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovra::fw {

// Sentinels, recognised by identity through any wrapping (isError).
extern const Error ErrUnknownFlag;    // "unknown flag"
extern const Error ErrMissingValue;   // "flag needs an argument"
extern const Error ErrInvalidValue;   // "invalid flag value"
extern const Error ErrInvalidChoice;  // "invalid choice"
extern const Error ErrHelp;           // "help requested": Parse printed the flag set's own page
extern const Error ErrShowHelp;       // "show help": a command asks for its help page

// A value kind: converts command-line text into a typed variable it is bound to.
class Value {
 public:
  virtual ~Value() = default;
  // True when the flag needs no value text (alone it means "true").
  virtual bool IsBool() const = 0;
  // Converts and stores; on error the bound variable is left unchanged.
  virtual Error Set(std::string_view text) = 0;
  // The current value as text.
  virtual std::string String() const = 0;
  // The word help shows between angle brackets.
  virtual std::string Type() const = 0;
};

// The value kinds. Each binds a variable owned by the caller, which must outlive the value.
std::unique_ptr<Value> newBoolValue(bool* p);
std::unique_ptr<Value> newIntValue(int64_t* p);
std::unique_ptr<Value> newDurationValue(std::chrono::nanoseconds* p);
std::unique_ptr<Value> newStringValue(std::string* p);
std::unique_ptr<Value> newBoolArrayValue(std::vector<bool>* p);
std::unique_ptr<Value> newIntArrayValue(std::vector<int64_t>* p);
std::unique_ptr<Value> newStringArrayValue(std::vector<std::string>* p);
std::unique_ptr<Value> newBoolPtrValue(std::optional<bool>* p);
std::unique_ptr<Value> newIntPtrValue(std::optional<int64_t>* p);
std::unique_ptr<Value> newStringPtrValue(std::optional<std::string>* p);
std::unique_ptr<Value> newDurationPtrValue(std::optional<std::chrono::nanoseconds>* p);
std::unique_ptr<Value> newChoiceValue(std::string* p, std::vector<std::string> choices);

struct Flag {
  std::string Name;   // long name without "--"; may be empty
  char32_t Short = 0; // short letter without "-"; 0 when none
  std::string Usage;
  std::unique_ptr<ovra::fw::Value> Value;
  std::string DefValue;  // Value's text when the flag was registered
};

// A positional argument bound to a field of an options record.
struct PositionalField {
  std::string Name;   // the record's field name, as declared
  std::string Usage;
  std::function<Error(std::string_view)> Value;  // converts by the field's type and stores
  std::string Type;   // the field's type name, for conversion errors
};

class FlagSet {
 public:
  explicit FlagSet(std::string name = "");
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  // Registers a flag. A later flag with the same long name or short letter takes over the lookup;
  // the earlier one stays in the list that help walks.
  void Var(std::unique_ptr<ovra::fw::Value> value, std::string_view name, char32_t shortName,
           std::string_view usage);

  void BoolVar(bool* p, std::string_view name, char32_t shortName, bool def, std::string_view usage);
  void IntVar(int64_t* p, std::string_view name, char32_t shortName, int64_t def,
              std::string_view usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string_view name, char32_t shortName,
                   std::chrono::nanoseconds def, std::string_view usage);
  void StringVar(std::string* p, std::string_view name, char32_t shortName, std::string_view def,
                 std::string_view usage);
  void ChoiceVar(std::string* p, std::string_view name, char32_t shortName, std::string_view def,
                 std::vector<std::string> choices, std::string_view usage);
  // `def` absent: the list starts empty.
  void StringArrayVar(std::vector<std::string>* p, std::string_view name, char32_t shortName,
                      std::optional<std::vector<std::string>> def, std::string_view usage);
  void IntArrayVar(std::vector<int64_t>* p, std::string_view name, char32_t shortName,
                   std::string_view usage);
  void BoolArrayVar(std::vector<bool>* p, std::string_view name, char32_t shortName,
                    std::string_view usage);

  // Positional and collecting bindings (normally made from a record's declarations).
  void setPositional(int64_t position, PositionalField field);
  void setRestField(std::vector<std::string>* p) { restField_ = p; }
  void setUnknownField(std::vector<std::string>* p) {
    unknownField_ = p;
    allowUnknownFlags_ = true;
  }
  void setAllowUnknownFlags(bool v) { allowUnknownFlags_ = v; }

  Error Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }
  const std::vector<std::string>& unknownFlags() const { return unknownFlags_; }
  bool parsed() const { return parsed_; }

  // Calls fn for every registered flag: long-named flags by name (byte order), then flags with
  // only a short letter by letter.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  const Flag* lookup(std::string_view longName) const;
  const Flag* lookupShort(char32_t letter) const;
  const std::map<std::string, Flag*, std::less<>>& flags() const { return flags_; }
  const std::map<char32_t, Flag*>& shortMap() const { return shortMap_; }
  const std::map<int64_t, PositionalField>& posFields() const { return posFields_; }
  bool hasRestField() const { return restField_ != nullptr; }
  bool allowUnknownFlags() const { return allowUnknownFlags_; }
  bool disableAutoHelp() const { return disableAutoHelp_; }
  void setDisableAutoHelp(bool v) { disableAutoHelp_ = v; }

  // Where ShowHelp writes; standard output unless changed.
  void setOutput(std::ostream* out) { out_ = out; }
  // The flag set's own help page: usage line (only with a name), arguments, options.
  void ShowHelp() const;
  // Text of the "Arguments:" and "Options:" sections, shared with the command pages.
  std::string argumentsSection() const;
  std::string optionsSection() const;
  // " <a> <b>" for the positional fields, then " [arguments...]" with a rest binding.
  std::string usageTail() const;

 private:
  Error parseLongFlag(std::string_view text, const std::vector<std::string>& args, size_t& i);
  Error parseShortFlags(std::string_view text, const std::vector<std::string>& args, size_t& i);
  void collectUnknown(const std::vector<std::string>& args, size_t& i);

  std::string name_;
  std::map<std::string, Flag*, std::less<>> flags_;
  std::map<char32_t, Flag*> shortMap_;
  std::vector<std::unique_ptr<Flag>> allFlags_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::vector<std::string>* restField_ = nullptr;
  std::map<int64_t, PositionalField> posFields_;
  bool allowUnknownFlags_ = false;
  std::vector<std::string> unknownFlags_;
  std::vector<std::string>* unknownField_ = nullptr;
  bool disableAutoHelp_ = false;
  std::ostream* out_;
};

std::unique_ptr<FlagSet> NewFlagSet(std::string name);

// Pads `s` with spaces to `width` characters (code points); longer text is left whole.
std::string padRight(std::string_view s, size_t width);
size_t runeCount(std::string_view s);

}  // namespace ovra::fw
