// Commands from handlers: a handler takes a pointer to its options record and returns an Error.
// FromStruct turns the record's declared fields (fields.h) into flags, positional arguments and a
// rest-of-arguments list of a flag set, bound to the record; Infer makes one record and its flag
// set when the command is registered and calls the handler with that record after the dispatcher
// has parsed the command line into it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "framework/dispatcher.h"
#include "framework/fields.h"
#include "framework/flags.h"

namespace ovra::fw {

// The value of `key` in tag text (key:"value" pairs): the first pair with that key, unescaped.
// Absent when there is no such pair or the tag text is malformed before it.
std::optional<std::string> tagLookup(std::string_view tag, std::string_view key);
// Every occurrence of key:"value" found by plain text search, values kept as written.
std::vector<std::string> getTagValues(std::string_view tag, std::string_view key);

// Converts a positional argument by the field's type and stores it into the field.
Error setFieldValue(const Field& field, std::string_view text);

// Adds the declared fields to the flag set. Fields that are private, of an unsupported type, or
// whose position/rest/unknown declaration does not fit are skipped without an error.
Error FromStructFields(FlagSet& flags, const Fields& fields);

template <class T>
Error FromStruct(FlagSet& flags, T* record) {
  if (record == nullptr) return Error::New("FromStruct requires a non-nil pointer to a struct");
  if constexpr (Record<T>) {
    return FromStructFields(flags, record->fields());
  } else {
    return Error::New("FromStruct requires a pointer to a struct");
  }
}
inline Error FromStruct(FlagSet&, std::nullptr_t) {
  return Error::New("FromStruct requires a non-nil pointer to a struct");
}
// Anything that is not a pointer.
template <class T>
  requires(!std::is_pointer_v<std::remove_cvref_t<T>> &&
           !std::is_null_pointer_v<std::remove_cvref_t<T>>)
Error FromStruct(FlagSet&, T&&) {
  return Error::New("FromStruct requires a non-nil pointer to a struct");
}

namespace detail {

template <class F>
struct CallableTraits : CallableTraits<decltype(&F::operator())> {};
template <class R, class... A>
struct CallableTraits<R (*)(A...)> {
  static constexpr bool isFunction = true;
  static constexpr std::size_t arity = sizeof...(A);
  using Result = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct CallableTraits<R(A...)> : CallableTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...)> : CallableTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...) const> : CallableTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...) noexcept> : CallableTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...) const noexcept> : CallableTraits<R (*)(A...)> {};
template <class R, class... A>
struct CallableTraits<R (*)(A...) noexcept> : CallableTraits<R (*)(A...)> {};

template <class F>
concept Introspectable = std::is_function_v<std::remove_pointer_t<F>> ||
                         requires { &F::operator(); };

template <class Tuple>
struct OnlyParam {
  using type = void;
};
template <class A>
struct OnlyParam<std::tuple<A>> {
  using type = A;
};

template <class F, bool = Introspectable<F>>
struct HandlerShape {
  static constexpr bool isFunction = false;
  static constexpr std::size_t arity = 0;
  using Result = void;
  using Param = void;
};
template <class F>
struct HandlerShape<F, true> {
  using T = CallableTraits<std::remove_pointer_t<F>>;
  static constexpr bool isFunction = true;
  static constexpr std::size_t arity = T::arity;
  using Result = typename T::Result;
  using Param = typename OnlyParam<typename T::Args>::type;
};

[[noreturn]] void inferFailed(const std::string& message);

}  // namespace detail

// The command Infer makes: owns the options record and its flag set.
template <class Cfg>
class inferredCommand final : public Command {
 public:
  template <class F>
  explicit inferredCommand(F&& fn) : fn(std::forward<F>(fn)), configValue(std::make_unique<Cfg>()) {}

  ovra::fw::FlagSet* FlagSet() override { return &flags; }
  Error Run(ovra::fw::FlagSet&, const std::vector<std::string>&) override {
    return fn(configValue.get());
  }
  std::string Usage() const override { return usage; }

  // The record the handler receives; exposed so tests and callers can inspect what was parsed.
  Cfg* config() { return configValue.get(); }

  std::function<Error(Cfg*)> fn;
  std::unique_ptr<Cfg> configValue;
  ovra::fw::FlagSet flags{""};
  std::string usage;
  OutputFormat outputFormat = "raw";
};

// Builds a command from a handler `Error(Cfg*)` and options such as WithUsage("..."). A handler
// of another form stops the build with the reason, checked in this order.
template <class F, class... Options>
auto Infer(F&& handler, Options&&... options) {
  using Shape = detail::HandlerShape<std::decay_t<F>>;
  static_assert(Shape::isFunction, "Infer: argument must be a function");
  if constexpr (Shape::isFunction) {
    static_assert(Shape::arity == 1, "Infer: function must have exactly 1 parameter");
    if constexpr (Shape::arity == 1) {
      using Param = typename Shape::Param;
      static_assert(std::is_same_v<std::remove_cvref_t<typename Shape::Result>, Error>,
                    "Infer: function must return error");
      static_assert(std::is_pointer_v<Param>,
                    "Infer: function parameter must be a pointer to a struct");
      if constexpr (std::is_pointer_v<Param> &&
                    std::is_same_v<std::remove_cvref_t<typename Shape::Result>, Error>) {
        using Cfg = std::remove_cv_t<std::remove_pointer_t<Param>>;
        static_assert(std::is_class_v<Cfg> && Record<Cfg>,
                      "Infer: function parameter must be a pointer to a struct");
        if constexpr (std::is_class_v<Cfg> && Record<Cfg>) {
          auto cmd = std::make_unique<inferredCommand<Cfg>>(std::forward<F>(handler));
          if (Error err = FromStruct(cmd->flags, cmd->configValue.get())) {
            detail::inferFailed("Infer: error creating flags from struct: " + err.message());
          }
          (
              [&] {
                funcCommand fc;
                fc.usage = cmd->usage;
                fc.outputFormat = cmd->outputFormat;
                const CommandOption& opt = options;
                opt(fc);
                cmd->usage = fc.usage;
                cmd->outputFormat = fc.outputFormat;
              }(),
              ...);
          return cmd;
        }
      }
    }
  }
}

}  // namespace ovra::fw
