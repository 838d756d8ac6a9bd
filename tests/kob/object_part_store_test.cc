// Multipart operations against the local object store: escaped keys,
// answers that are not well-formed, a finish that answers 200 with an
// error, listing pages, and the resume helpers.
#include <gtest/gtest.h>

#include "common/quote.h"
#include "kob/digest.h"
#include "kob/object_part.h"
#include "kob/upload.h"
#include "upload_store.h"

namespace shiftpost::kob {
namespace {

using testing::json;
using testing::KobStore;

// StoreTest supplies client_, store_ and dir_, which the tests below use.
class PartTest : public testing::StoreTest {
 protected:
  const ObjectService& object() const { return client_->Object; }

  // Starts an upload of `key` and stores `parts` (part i + 1 holds
  // parts[i]); returns its id and the part list for the finish.
  std::pair<std::string, CompleteMultipartUploadOptions> Stage(const std::string& key,
                                                               const std::vector<std::string>& parts) {
    // Stage starts the upload without options. With an empty parts list it only starts an upload,
    // which the resume test relies on.
    auto init = InitiateMultipartUpload(object(), Context::Background(), key, nullptr);
    EXPECT_TRUE(init.err.ok()) << init.err.message();
    CompleteMultipartUploadOptions done;
    for (size_t i = 0; i < parts.size(); ++i) {
      CallResult res = UploadPart(object(), Context::Background(), key, init.result.UploadID, static_cast<int>(i + 1),
                                  NewStringReader(parts[i]), nullptr);
      EXPECT_TRUE(res.err.ok()) << res.err.message();
      Object o;
      o.PartNumber = static_cast<int>(i + 1);
      // The part's ETag is taken from the response header. If there is no response the tag is
      // empty, and the finish then sends it as empty.
      o.ETag = res.value ? res.value->header().Get("ETag") : "";
      done.Parts.push_back(o);
    }
    return {init.result.UploadID, done};
  }
};

// Because the key starts with '/', every object request must carry the key as the path /%2Fa%2Fb.
TEST_F(PartTest, ASlashKeyTravelsEscapedInEveryOperation) {
  const std::string key = "/a/b";
  auto [id, done] = Stage(key, {"first", "second"});
  ObjectListPartsOptions parts_opt;
  parts_opt.EncodingType = "url";
  auto parts = ListParts(object(), Context::Background(), key, id, &parts_opt);
  ASSERT_TRUE(parts.err.ok()) << parts.err.message();
  ASSERT_EQ(parts.result.Parts.size(), 2u);
  EXPECT_EQ(parts.result.Parts[1].ETag, done.Parts[1].ETag);
  EXPECT_EQ(parts.result.EncodingType, "url");
  ObjectListUploadsOptions uploads_opt;
  uploads_opt.Prefix = key;
  auto uploads = ListUploads(object(), Context::Background(), &uploads_opt);
  ASSERT_TRUE(uploads.err.ok()) << uploads.err.message();
  ASSERT_EQ(uploads.result.Upload.size(), 1u);
  EXPECT_EQ(uploads.result.Upload[0].UploadID, id);
  auto finished = CompleteMultipartUpload(object(), Context::Background(), key, id, done);
  ASSERT_TRUE(finished.err.ok()) << finished.err.message();
  EXPECT_EQ(finished.result.Key, key);
  EXPECT_FALSE(finished.result.ETag.empty());
  // The plain Put after the finish overwrites the object, which is why the final check expects
  // "again".
  CallResult put = Put(object(), Context::Background(), key, NewStringReader("again"), nullptr);
  ASSERT_TRUE(put.err.ok()) << put.err.message();

  std::vector<std::string> seen;
  for (const json& e : store_->SettledRequests()) {
    std::string q = e["query"];
    // rfind(…, 0) == 0 tests whether the query starts with "uploads". The GET listing of uploads
    // goes to the bucket root, so it is checked on its own and left out of `seen`.
    if (q.rfind("uploads", 0) == 0 && e["method"] == "GET") {
      EXPECT_EQ(e["path"], "/");
      EXPECT_NE(q.find("prefix=%2Fa%2Fb"), std::string::npos) << q;
      continue;
    }
    EXPECT_EQ(e["path"], "/%2Fa%2Fb") << e["method"] << " " << q;
    // The query is cut at its first '=', so "partNumber=1&uploadId=…" becomes "PUT?partNumber",
    // while "uploads", which has no '=', is kept whole.
    seen.push_back(e["method"].get<std::string>() + (q.empty() ? "" : "?" + q.substr(0, q.find('='))));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"POST?uploads", "PUT?partNumber", "PUT?partNumber", "GET?uploadId",
                                            "POST?uploadId", "PUT"}));
  EXPECT_EQ(store_->Object(key), "again");
}

TEST_F(PartTest, AnswersThatAreNotWellFormedFallBackToThePatterns) {
  // The bad_xml fault hits every POST, so both the start and the finish get malformed bodies. The
  // client must then fall back to its pattern parsers.
  store_->SetFaults(json::parse(R"([{"method":"POST","action":"bad_xml"}])"));
  auto init = InitiateMultipartUpload(object(), Context::Background(), "k", nullptr);
  ASSERT_TRUE(init.err.ok()) << init.err.message();
  EXPECT_EQ(init.result.UploadID, store_->Uploads()[0]["upload_id"]);
  EXPECT_EQ(init.result.Key, "k");
  EXPECT_EQ(init.result.Bucket, "kobstore-1");

  CallResult part =
      UploadPart(object(), Context::Background(), "k", init.result.UploadID, 1, NewStringReader("body"), nullptr);
  ASSERT_TRUE(part.err.ok()) << part.err.message();
  CompleteMultipartUploadOptions done;
  done.Parts.push_back(Object{});
  done.Parts[0].PartNumber = 1;
  done.Parts[0].ETag = part.value->header().Get("ETag");
  auto finished = CompleteMultipartUpload(object(), Context::Background(), "k", init.result.UploadID, done);
  ASSERT_TRUE(finished.err.ok()) << finished.err.message();
  // The fallback puts the quotation marks back around the tag.
  EXPECT_EQ(finished.result.ETag, store_->Objects()[0]["etag"]);
  EXPECT_EQ(finished.result.ETag.front(), '"');
  EXPECT_EQ(finished.result.Key, "k");
}

TEST_F(PartTest, AFinishAnswering200WithAnErrorDocumentFails) {
  auto [id, done] = Stage("k", {"x"});
  // Faults are set after staging, so only the finishing POST gets the 200 answer with an error
  // document.
  store_->SetFaults(json::parse(R"([{"method":"POST","action":"error_200"}])"));
  auto finished = CompleteMultipartUpload(object(), Context::Background(), "k", id, done);
  ASSERT_NE(finished.resp, nullptr);
  EXPECT_EQ(finished.resp->StatusCode(), 200);
  // Only the start of the message and its closing ']' are fixed; the text in between is not
  // checked.
  const std::string prefix = "response 200 OK, but body contains an error, [60 ";
  EXPECT_EQ(finished.err.message().substr(0, prefix.size()), prefix) << finished.err.message();
  EXPECT_EQ(finished.err.message().back(), ']');
  // Because the finish failed, no object exists and the upload is still listed.
  EXPECT_TRUE(store_->Objects().empty());
  EXPECT_EQ(store_->Uploads().size(), 1u);
}

TEST_F(PartTest, TheNewestUnfinishedUploadOfExactlyTheKeyIsResumed) {
  // A slash, a space and a plus in the key exercise escaping in both the listing and the exact-key
  // match.
  const std::string key = "dir/a b+c";
  std::string older = Stage(key, {}).first;
  // This key shares the prefix, so it shows up in a prefix listing, but it must not be chosen.
  Stage(key + "-longer", {});
  std::string newer = Stage(key, {}).first;
  ASSERT_NE(older, newer);
  auto id = getResumableUploadID(object(), Context::Background(), key);
  ASSERT_TRUE(id.ok()) << id.err.message();
  EXPECT_EQ(id.value, newer);
  // "dir/a" is only a prefix of the staged keys, so no upload matches it exactly and the id is
  // empty.
  EXPECT_EQ(getResumableUploadID(object(), Context::Background(), "dir/a").value, "");
}

TEST_F(PartTest, StoredPartsAreCheckedAgainstTheFileAcrossListingPages) {
  // More parts than one listing page holds, one byte each.
  const int count = 1002;
  std::string data = testing::RandomBytes(count, 9);
  std::string path = dir_ / "f";
  testing::WriteFile(path, data);
  auto init = InitiateMultipartUpload(object(), Context::Background(), "k", nullptr);
  ASSERT_TRUE(init.err.ok());
  std::vector<Chunk> chunks;
  for (int i = 0; i < count; ++i) {
    // Each Chunk has part number i + 1, file offset i and length 1; it starts not done and with no
    // ETag.
    chunks.push_back(Chunk{i + 1, i, 1, false, ""});
    // Part 501 (i == 500) is left unstored, so its chunk must stay not done while every other
    // chunk is marked done.
    if (i == 500) continue;  // never stored
    CallResult res = UploadPart(object(), Context::Background(), "k", init.result.UploadID, i + 1,
                                NewStringReader(data.substr(static_cast<size_t>(i), 1)), nullptr);
    ASSERT_TRUE(res.err.ok()) << res.err.message();
  }
  Error err = checkUploadedParts(object(), Context::Background(), "k", init.result.UploadID, path, &chunks, count);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(store_->RequestsFor("GET", "uploadId=").size(), 2u);
  for (const Chunk& c : chunks) {
    SCOPED_TRACE(c.Number);
    EXPECT_EQ(c.Done, c.Number != 501);
    if (c.Done) {
      // The expected tag is the hex MD5 of that single byte, in double quotes.
      EXPECT_EQ(c.ETag, "\"" + HexEncode(calMD5Digest(data.substr(static_cast<size_t>(c.Number - 1), 1))) + "\"");
    }
  }
}

// Whenever the check fails, every chunk stays unsent with an empty tag, including chunks that
// matched before the mismatch was found.
TEST_F(PartTest, AnyDisagreementLeavesEveryChunkToBeSent) {
  std::string path = dir_ / "f";
  testing::WriteFile(path, "abcdef");
  struct Case {
    const char* name;
    std::vector<std::string> stored;  // part bodies in the store
    int part_count;
    std::string message;
  };
  const Case cases[] = {
      {"second part differs", {"ab", "XX"}, 3, "CheckSum Failed in Part[2]"},
      {"more parts stored than the file has", {"ab", "cd", "ef"}, 2, "Part Number is not consistent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a new upload under "k" and checks it by its own id.
    std::string id = Stage("k", c.stored).first;
    std::vector<Chunk> chunks;
    for (int i = 0; i < c.part_count; ++i) chunks.push_back(Chunk{i + 1, 2 * i, 2, false, ""});
    Error err = checkUploadedParts(object(), Context::Background(), "k", id, path, &chunks, c.part_count);
    EXPECT_EQ(err.message(), c.message);
    for (const Chunk& chunk : chunks) {
      EXPECT_FALSE(chunk.Done);
      EXPECT_EQ(chunk.ETag, "");
    }
  }
}

}  // namespace
}  // namespace shiftpost::kob
