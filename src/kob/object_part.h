// Multipart uploads: start an upload, send one part, list the parts stored
// so far, list unfinished uploads, and finish an upload; with the option
// records that become their headers and queries, the records of their XML
// answers and bodies, the fallback parsers for start and finish answers
// that are not well-formed XML, the ordering of a part list, and the
// headers carried from the start request to the finishing one.
//
// The upload engine (upload.h) is the only caller. The operations keep no
// state; several workers send parts at once over one client, each with its
// own copy of its options. The records are plain values.
#ifndef SHIFTPOST_KOB_OBJECT_PART_H_
#define SHIFTPOST_KOB_OBJECT_PART_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "kob/client.h"
#include "kob/context.h"
#include "kob/header.h"
#include "kob/object_put.h"
#include "kob/options.h"
#include "kob/progress.h"
#include "kob/url.h"

namespace shiftpost::kob {

// Headers of the start request.
struct InitiateMultipartUploadOptions {
  std::shared_ptr<::shiftpost::kob::ACLHeaderOptions> ACLHeaderOptions;
  std::shared_ptr<::shiftpost::kob::ObjectPutHeaderOptions> ObjectPutHeaderOptions;

  static const OptionFields<InitiateMultipartUploadOptions>& Fields();
};

// Headers of a part request.
struct ObjectUploadPartOptions {
  std::string Expect;
  std::string XKobContentSHA1;
  int64_t ContentLength = 0;
  std::string ContentMD5;
  std::string XKobSSECustomerAglo;
  std::string XKobSSECustomerKey;
  std::string XKobSSECustomerKeyMD5;
  int XKobTrafficLimit = 0;
  std::shared_ptr<Header> XOptionHeader;
  // Hears the part request's own progress; never sent.
  std::shared_ptr<ProgressListener> Listener;
  // When set, the part goes to this alternate bucket URL; never sent.
  std::shared_ptr<const Url> innerSwitchURL;

  static const OptionFields<ObjectUploadPartOptions>& Fields();
};

// A new record; every field of `opt` copied, XOptionHeader deeply.
ObjectUploadPartOptions CloneObjectUploadPartOptions(const ObjectUploadPartOptions* opt);

// Query of the parts listing.
struct ObjectListPartsOptions {
  std::string EncodingType;
  std::string MaxParts;
  std::string PartNumberMarker;

  static const OptionFields<ObjectListPartsOptions>& Fields();
};

// Query of the uploads listing.
struct ObjectListUploadsOptions {
  std::string Delimiter;
  std::string EncodingType;
  std::string Prefix;
  int MaxUploads = 0;
  std::string KeyMarker;
  std::string UploadIdMarker;

  static const OptionFields<ObjectListUploadsOptions>& Fields();
};

// "Owner" and "Initiator" elements.
struct Owner {
  std::string UIN;
  std::string ID;
  std::string DisplayName;
  bool operator==(const Owner&) const = default;
};
using Initiator = Owner;

// One entry of a part list; in the finishing request only PartNumber and
// ETag are set.
struct Object {
  std::string Key;
  std::string ETag;
  int64_t Size = 0;
  int PartNumber = 0;
  std::string LastModified;
  std::string StorageClass;
  std::shared_ptr<::shiftpost::kob::Owner> Owner;
  std::string VersionId;
  std::string StorageTier;
  std::string RestoreStatus;
};

// A part list with the ordering the finishing request needs: ascending
// part number. Part numbers in one list are distinct.
struct ObjectList {
  std::vector<Object> items;

  size_t Len() const { return items.size(); }
  bool Less(size_t i, size_t j) const { return items[i].PartNumber < items[j].PartNumber; }
  void Swap(size_t i, size_t j) { std::swap(items[i], items[j]); }
  void Sort();
};

// The finishing request: its body lists the parts, XOptionHeader gives
// request headers and is not written into the body.
struct CompleteMultipartUploadOptions {
  std::vector<Object> Parts;
  std::shared_ptr<Header> XOptionHeader;

  static const OptionFields<CompleteMultipartUploadOptions>& Fields();
  // The body: <CompleteMultipartUpload><Part><ETag>..</ETag>
  // <PartNumber>..</PartNumber></Part>...</CompleteMultipartUpload>.
  std::string MarshalXML() const;
};

struct InitiateMultipartUploadResult {
  std::string Bucket;
  std::string Key;
  std::string UploadID;
};

struct ObjectListPartsResult {
  std::string Bucket;
  std::string EncodingType;
  std::string Key;
  std::string UploadID;
  std::shared_ptr<::shiftpost::kob::Initiator> Initiator;
  std::shared_ptr<::shiftpost::kob::Owner> Owner;
  std::string StorageClass;
  std::string PartNumberMarker;
  std::string NextPartNumberMarker;
  std::string MaxParts;
  bool IsTruncated = false;
  std::vector<Object> Parts;
};

struct ListUploadsResultUpload {
  std::string Key;
  std::string UploadID;
  std::string StorageClass;
  std::shared_ptr<::shiftpost::kob::Initiator> Initiator;
  std::shared_ptr<::shiftpost::kob::Owner> Owner;
  std::string Initiated;
};

struct ObjectListUploadsResult {
  std::string Bucket;
  std::string EncodingType;
  std::string KeyMarker;
  std::string UploadIdMarker;
  std::string NextKeyMarker;
  std::string NextUploadIdMarker;
  std::string MaxUploads;
  bool IsTruncated = false;
  std::string Prefix;
  std::string Delimiter;
  std::vector<ListUploadsResultUpload> Upload;
  std::vector<std::string> CommonPrefixes;
};

struct CompleteMultipartUploadResult {
  std::string Location;
  std::string Bucket;
  std::string Key;
  std::string ETag;
};

// The detail of a decoding error caused by a body that is not well-formed
// XML, so that callers can fall back to the pattern parsers.
class XMLSyntaxError : public ErrorDetail {
 public:
  explicit XMLSyntaxError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// Lenient decoding of an answer body: elements in any order, unknown
// elements ignored, missing ones leave fields empty; the root element must
// carry the record's name. An empty body fails with "EOF"; a body that is
// not well-formed fails with an XMLSyntaxError detail.
Error UnmarshalXML(std::string_view body, InitiateMultipartUploadResult* out);
Error UnmarshalXML(std::string_view body, ObjectListPartsResult* out);
Error UnmarshalXML(std::string_view body, ObjectListUploadsResult* out);
Error UnmarshalXML(std::string_view body, CompleteMultipartUploadResult* out);

// Pattern parsers for start and finish answers that are not well-formed
// XML. Fields found before the first pattern that fails stay filled.
Error UnmarshalInitMultiUploadResult(std::string_view body, InitiateMultipartUploadResult* out);
Error UnmarshalCompleteMultiUploadResult(std::string_view body, CompleteMultipartUploadResult* out);

// The outcome of a multipart operation: its result record (empty when the
// call failed), the store's reply whenever one arrived, and the error.
template <typename T>
struct PartCall {
  T result;
  std::shared_ptr<Response> resp;
  Error err;
};

// Starts a multipart upload of `name`. An answer that is not well-formed
// XML is read with UnmarshalInitMultiUploadResult; an empty one fails with
// "EOF".
PartCall<InitiateMultipartUploadResult> InitiateMultipartUpload(const ObjectService& s, const Context& ctx,
                                                                const std::string& name,
                                                                const InitiateMultipartUploadOptions* opt);

// Sends part `partNumber` of upload `uploadID` from `r`, through the
// rewinding send loop of puts: a body that cannot be moved back (a file
// part) is sent once. The part's tag is the reply's "ETag" header.
CallResult UploadPart(const ObjectService& s, const Context& ctx, const std::string& name, const std::string& uploadID,
                      int partNumber, std::shared_ptr<Reader> r, const ObjectUploadPartOptions* opt);

// One page of the parts stored under `uploadID`.
PartCall<ObjectListPartsResult> ListParts(const ObjectService& s, const Context& ctx, const std::string& name,
                                          const std::string& uploadID, const ObjectListPartsOptions* opt);

// One page of the unfinished uploads of the bucket.
PartCall<ObjectListUploadsResult> ListUploads(const ObjectService& s, const Context& ctx,
                                              const ObjectListUploadsOptions* opt);

// Finishes upload `uploadID` with the parts of `opt`. Only a status of
// exactly 200 is decoded; a 200 whose body names no ETag fails with
// "response 200 OK, but body contains an error, [bytes]".
PartCall<CompleteMultipartUploadResult> CompleteMultipartUpload(const ObjectService& s, const Context& ctx,
                                                                const std::string& name, const std::string& uploadID,
                                                                const CompleteMultipartUploadOptions& opt);

// The "x-kob-" headers that the start options give, under canonical names,
// to be sent again with the finishing request. Absent options give no map.
Result<std::shared_ptr<Header>> deliverInitOptions(const InitiateMultipartUploadOptions* opt);

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_OBJECT_PART_H_
