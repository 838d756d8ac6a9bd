// Option records: the typed options of store calls and how they become
// query parameters and request headers.
//
// An option record is a plain struct whose wire form is declared once, in a
// static table of fields. Each field names its member and, per encoder
// (query or header), a wire name and whether it is left out when empty:
//
//   struct ListPartsOptions {
//     std::string EncodingType;
//     int MaxParts = 0;
//     std::string ContentType;
//     std::shared_ptr<Header> XKobMetaXXX;           // user metadata map
//     std::shared_ptr<ACLHeaderOptions> ACL;         // nested record
//     static const OptionFields<ListPartsOptions>& Fields() {
//       static const auto* f = new OptionFields<ListPartsOptions>{
//           {"EncodingType", &ListPartsOptions::EncodingType, {QueryWire("encoding-type", kOmitEmpty)}},
//           {"MaxParts", &ListPartsOptions::MaxParts, {QueryWire("max-parts", kOmitEmpty)}},
//           {"ContentType", &ListPartsOptions::ContentType, {HeaderWire("Content-Type", kOmitEmpty)}},
//           {"XKobMetaXXX", &ListPartsOptions::XKobMetaXXX, {HeaderWire()}},
//           {"ACL", &ListPartsOptions::ACL, {HeaderWire()}},
//       };
//       return *f;
//     }
//   };
//
// Encoding rules, by member type:
//   std::string          the text; empty is ""
//   integers             decimal text; empty is 0
//   bool                 "true" / "false"; empty is false
//   Header               every entry under its own name with all its values
//                        (the declared name is not used)
//   a record with Fields() encoded as if its fields stood in the outer
//                        record (the declared name is not used)
//   std::shared_ptr<T>   T when present; absent adds nothing
// A field with no wire declaration for an encoder is never sent by it; a
// declaration without kOmitEmpty sends the field also when empty. Header
// names are canonicalised when added; query names are kept as declared.
//
// Calls take options type-erased as `std::shared_ptr<const Options>`, made
// with OptionsOf(record). Tables are immutable after first use, so encoding
// is thread-safe.
#ifndef SHIFTPOST_KOB_OPTIONS_H_
#define SHIFTPOST_KOB_OPTIONS_H_

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "kob/header.h"
#include "kob/url.h"

namespace shiftpost::kob {

enum class Encoder { kQuery, kHeader };

inline constexpr bool kOmitEmpty = true;
inline constexpr bool kSendEmpty = false;

struct WireDecl {
  Encoder encoder;
  std::string name;
  bool omit_empty = false;
};

inline WireDecl QueryWire(std::string name = "", bool omit_empty = kSendEmpty) {
  return {Encoder::kQuery, std::move(name), omit_empty};
}
inline WireDecl HeaderWire(std::string name = "", bool omit_empty = kSendEmpty) {
  return {Encoder::kHeader, std::move(name), omit_empty};
}

// Where encoded pairs go: query values or a header map.
class OptionSink {
 public:
  virtual ~OptionSink() = default;
  virtual void Add(const std::string& name, std::string value) = 0;
};

template <class Rec>
class OptionField;

template <class Rec>
using OptionFields = std::vector<OptionField<Rec>>;

template <class T>
concept OptionRecord = requires {
  T::Fields();
};

// Encodes every field of `rec` declared for `enc` into `out`.
template <OptionRecord Rec>
void EncodeRecord(const Rec& rec, Encoder enc, OptionSink& out);

namespace options_internal {

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
void EncodeMember(const T& v, const WireDecl& w, OptionSink& out) {
  if constexpr (IsSharedPtr<T>::value) {
    if (v) EncodeMember(*v, w, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!(w.omit_empty && v.empty())) out.Add(w.name, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!(w.omit_empty && !v)) out.Add(w.name, v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    if (!(w.omit_empty && v == 0)) out.Add(w.name, fmt::format("{}", v));
  } else if constexpr (std::is_same_v<T, Header>) {
    for (const auto& [name, values] : v.map()) {
      for (const auto& value : values) out.Add(name, value);
    }
  } else if constexpr (OptionRecord<T>) {
    EncodeRecord(v, w.encoder, out);
  } else {
    static_assert(sizeof(T) == 0, "option fields are text, integers, bools, header maps or option records");
  }
}

}  // namespace options_internal

template <class Rec>
class OptionField {
 public:
  template <class T>
  OptionField(const char* field, T Rec::*member, std::initializer_list<WireDecl> wires) : field_(field), wires_(wires) {
    encode_ = [member](const Rec& rec, const WireDecl& w, OptionSink& out) {
      options_internal::EncodeMember(rec.*member, w, out);
    };
  }

  const char* field() const { return field_; }

  void Encode(const Rec& rec, Encoder enc, OptionSink& out) const {
    for (const auto& w : wires_) {
      if (w.encoder == enc) encode_(rec, w, out);
    }
  }

 private:
  const char* field_;
  std::vector<WireDecl> wires_;
  std::function<void(const Rec&, const WireDecl&, OptionSink&)> encode_;
};

template <OptionRecord Rec>
void EncodeRecord(const Rec& rec, Encoder enc, OptionSink& out) {
  for (const auto& f : Rec::Fields()) f.Encode(rec, enc, out);
}

// A type-erased option record; a null record encodes to nothing.
class Options {
 public:
  virtual ~Options() = default;
  virtual Error Encode(Encoder enc, OptionSink& out) const = 0;
};

template <OptionRecord Rec>
class OptionsHolder : public Options {
 public:
  explicit OptionsHolder(std::shared_ptr<const Rec> rec) : rec_(std::move(rec)) {}
  Error Encode(Encoder enc, OptionSink& out) const override {
    if (rec_) EncodeRecord(*rec_, enc, out);
    return Error();
  }
  const Rec* record() const { return rec_.get(); }

 private:
  std::shared_ptr<const Rec> rec_;
};

// Options over a shared record (which may be null) or over a copy.
template <OptionRecord Rec>
std::shared_ptr<const Options> OptionsOf(std::shared_ptr<const Rec> rec) {
  return std::make_shared<OptionsHolder<Rec>>(std::move(rec));
}
template <OptionRecord Rec>
std::shared_ptr<const Options> OptionsOf(const Rec& rec) {
  return OptionsOf(std::make_shared<const Rec>(rec));
}

// The query parameters of `opt`.
Result<Values> EncodeQueryOptions(const Options& opt);
// The headers of `opt`, canonical names.
Result<Header> EncodeHeaderOptions(const Options& opt);

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_OPTIONS_H_
