// Options declared on records. C++ has no field reflection, so an options record lists its own
// fields next to their declarations:
//
//   struct VMIDConfig {
//     std::string VM;
//     auto fields() {
//       return ovra::fw::Fields{
//           {"VM", &VM, R"~(position:"0" long:"vm" short:"v" usage:"Ovra ID (defaults to last)")~"},
//       };
//     }
//   };
//
// Each entry names the field, points at it and carries its attributes in the usual tag syntax
// (key:"value" pairs separated by spaces). FromStruct (infer.h) decides what a field becomes from
// the pointee's C++ type: bool; `std::int64_t` (the platform integer); std::chrono::nanoseconds (duration);
// std::string; std::optional of those; std::vector<bool|std::int64_t|std::string>. Other types are kept,
// so that a positional field can still convert them and an unsupported one can be reported.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace ovra::fw {

enum class FieldKind {
  Bool,
  PlatformInt,   // int64_t (the platform's int): registered as an integer flag
  Duration,      // std::chrono::nanoseconds
  SignedInt,     // other signed integers (8, 16, 32 bits, long long): positional only
  UnsignedInt,   // unsigned integers: positional only
  Float,         // float, double: positional only
  String,
  OptBool,
  OptInt,
  OptDuration,
  OptString,
  BoolList,
  IntList,
  StringList,
  Embedded,      // another record's fields, processed in place
  Other,         // anything else: never a flag; "unsupported type" as a positional
};

enum class Visibility { Public, Private };
inline constexpr Visibility Private = Visibility::Private;

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

std::string demangle(const char* mangled);

// A Go-style name for the field's type, used in "unsupported type: %v".
template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "int";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint";
  else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) return "time.Duration";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return "int" + std::to_string(sizeof(T) * 8);
  else if constexpr (std::is_integral_v<T>) return "uint" + std::to_string(sizeof(T) * 8);
  else if constexpr (std::is_floating_point_v<T> && sizeof(T) == 4) return "float32";
  else if constexpr (std::is_floating_point_v<T> && sizeof(T) == 8) return "float64";
  else if constexpr (IsOptional<T>::value) return "*" + typeName<typename T::value_type>();
  else if constexpr (IsVector<T>::value) return "[]" + typeName<typename T::value_type>();
  else return demangle(typeid(T).name());
}

template <class T>
constexpr FieldKind kindOf() {
  using std::chrono::nanoseconds;
  if constexpr (std::is_same_v<T, bool>) return FieldKind::Bool;
  else if constexpr (std::is_same_v<T, std::int64_t>) return FieldKind::PlatformInt;
  else if constexpr (std::is_same_v<T, nanoseconds>) return FieldKind::Duration;
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return FieldKind::SignedInt;
  else if constexpr (std::is_integral_v<T>) return FieldKind::UnsignedInt;
  else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) return FieldKind::Float;
  else if constexpr (std::is_same_v<T, std::string>) return FieldKind::String;
  else if constexpr (std::is_same_v<T, std::optional<bool>>) return FieldKind::OptBool;
  else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) return FieldKind::OptInt;
  else if constexpr (std::is_same_v<T, std::optional<nanoseconds>>) return FieldKind::OptDuration;
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return FieldKind::OptString;
  else if constexpr (std::is_same_v<T, std::vector<bool>>) return FieldKind::BoolList;
  else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) return FieldKind::IntList;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return FieldKind::StringList;
  else return FieldKind::Other;
}

}  // namespace detail

// One declared field of an options record.
struct Field {
  Field() = default;
  template <class T>
  Field(std::string_view fieldName, T* ptr, std::string_view tagText = {},
        Visibility visibility = Visibility::Public)
      : name(fieldName),
        tag(tagText),
        isPublic(visibility == Visibility::Public),
        kind(detail::kindOf<T>()),
        target(ptr),
        typeName(detail::typeName<T>()),
        bits(bitsOf<T>()) {}

  std::string name;
  std::string tag;
  bool isPublic = true;
  FieldKind kind = FieldKind::Other;
  void* target = nullptr;
  std::string typeName;
  int bits = 0;                  // width of integer and floating-point fields
  std::vector<Field> embedded;   // kind == Embedded: the embedded record's own declarations

 private:
  template <class T>
  static constexpr int bitsOf() {
    if constexpr (std::is_arithmetic_v<T>) return static_cast<int>(sizeof(T) * 8);
    else return 0;
  }
};

using Fields = std::vector<Field>;

template <class T>
concept Record = requires(T& t) {
  { t.fields() } -> std::convertible_to<Fields>;
};

// An embedded record: its declarations are processed as if they stood in the embedding record.
template <class R>
Field embed(R* record, Visibility visibility = Visibility::Public) {
  static_assert(Record<R>, "embed: the embedded type must declare its fields()");
  Field f;
  f.name = detail::typeName<R>();
  f.isPublic = visibility == Visibility::Public;
  f.kind = FieldKind::Embedded;
  f.target = record;
  f.typeName = f.name;
  f.embedded = record->fields();
  return f;
}

}  // namespace ovra::fw
