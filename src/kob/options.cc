/*
 * Runs a type-erased option record through one encoder into a local sink that collects the pairs,
 * then returns what was collected together with the record's error, so partial output reaches the
 * caller even when encoding fails.
 */
#include "kob/options.h"

namespace shiftpost::kob {

namespace {

class ValuesSink : public OptionSink {
 public:
  void Add(const std::string& name, std::string value) override { values.Add(name, std::move(value)); }
  Values values;
};

class HeaderSink : public OptionSink {
 public:
  void Add(const std::string& name, std::string value) override { header.Add(name, std::move(value)); }
  Header header;
};

}  // namespace

Result<Values> EncodeQueryOptions(const Options& opt) {
  ValuesSink sink;
  Error err = opt.Encode(Encoder::kQuery, sink);
  return {std::move(sink.values), err};
}

Result<Header> EncodeHeaderOptions(const Options& opt) {
  HeaderSink sink;
  Error err = opt.Encode(Encoder::kHeader, sink);
  return {std::move(sink.header), err};
}

}  // namespace shiftpost::kob
