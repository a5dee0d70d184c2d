// What MemoryKeystore logs and throws, beyond the contract it shares with the
// other keystores.
#include "backing_store/memory_keystore.h"

#include <functional>

#include <gtest/gtest.h>

#include "backing_store/item_bytes.h"
#include "backing_store/log_capture.h"
#include "backing_store/store_config.h"

namespace nivora_encrypted_index::internal::backing_store::testing {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kIndex = 1;
// kMapKey and kVersionKey are the item keys under which a map and its version live. PushVersion
// writes raw bytes at kVersionKey, and a later map push or map read picks those bytes up as the
// current version.
constexpr uint64_t kMapKey = 100;
constexpr uint64_t kVersionKey = 42;

using Store = MemoryKeystore;

// Tells which of the two exception types the loop catches was thrown, if either. Each case's
// expectation is compared with it.
enum class Throws { kNothing, kInvalidArgument, kRuntimeError };

// Describes one row of the table test. Only the action's log lines, exception type and what() text
// are checked. Lines that setup logs are discarded before the action runs.
struct LogCase {
  const char* name;
  std::function<void(Store&)> setup;  // may be empty
  std::function<void(Store&)> action;
  std::vector<std::string> lines;  // what the action logs, in order
  // With these defaults, a case that lists only its lines expects no exception and an empty what()
  // text, matching the loop's starting values.
  Throws throws = Throws::kNothing;
  std::string what = "";
};

// Every store in these tests is built from config_, a memory-location config. log_ collects the
// lines those stores log.
class MemoryKeystoreTest : public ::testing::Test {
 protected:
  // The loop relies on Take returning the lines logged since the previous Take, so a call made
  // just before the action clears whatever came earlier.
  LogCapture log_;
  nivora::DBConfig config_ = ConfigAt(nivora::Location::MEMORY);
};

// Builds a rows-by-cols Array2D for cases that need a buffer of a chosen shape whatever the
// index's value size is.
nivora::Array2D<unsigned char> Zeros(size_t rows, size_t cols) { return {rows, cols}; }

// Gives one row per key, each as wide as the value size the store reports for kIndex, so the batch
// passes the width check. An empty key list gives zero rows, which is how the no-keys error case
// is reached.
void PushFixed(MemoryKeystore& store, std::vector<uint64_t> keys) {
  nivora::Array2D<unsigned char> rows(keys.size(), store.GetValueSizeImpl(kIndex));
  store.BatchPushItemsImpl(kIndex, keys, rows);
}

// Writes the given bytes as the version item, so a test can plant a version of any length.
void PushVersion(MemoryKeystore& store, const Bytes& version) {
  store.PushItem(kIndex, kVersionKey, version.data(), version.size());
}

// Pushes a 4-byte map with compare-and-set against expected. The bool PushMapImpl returns is
// dropped, so a refused push shows up only in the log.
void PushMap(MemoryKeystore& store, uint64_t expected) {
  const Bytes map(4, 1);
  store.PushMapImpl(kIndex, kMapKey, map.data(), map.size(), kVersionKey, expected);
}

// Each case runs on a fresh VECTORS store and is checked on three things: the exact log lines in
// order, the exception kind and the what() text.
TEST_F(MemoryKeystoreTest, LogLinesAndExceptionTexts) {
  // Worked example, the refused map push: setup pushes at expected 0, so the stored version
  // becomes 1. The action then pushes again expecting 0 and logs "expected 0, got 1" without
  // throwing.
  const std::vector<LogCase> cases = {
      {"constructor", nullptr,
       [&](Store&) { MemoryKeystore other(config_, BackingStoreType::ID); },
       {"[INFO] MemoryKeystore constructor called"}},
      {"batch push", nullptr, [](Store& s) { PushFixed(s, {1, 2}); },
       {"[INFO] Pushing 2 items to Memory", "[INFO] Items successfully pushed to Memory"}},
      {"batch push without keys", nullptr, [](Store& s) { PushFixed(s, {}); },
       {"[INFO] Pushing 0 items to Memory", "[ERROR] No keys provided for batch insertion"},
       Throws::kInvalidArgument, "No keys provided for batch insertion"},
      {"batch push with more rows than keys", nullptr,
       [](Store& s) { s.BatchPushItemsImpl(kIndex, {1, 2}, Zeros(3, 8)); },
       {"[INFO] Pushing 2 items to Memory",
        "[ERROR] Mismatch between number of keys (2) and batch size (3)"},
       Throws::kInvalidArgument, "Mismatch between number of keys and batch size"},
      {"batch push of the wrong width", nullptr,
       [](Store& s) { s.BatchPushItemsImpl(kIndex, {1, 2, 3}, Zeros(3, 16)); },
       {"[INFO] Pushing 3 items to Memory",
        "[ERROR] Amount of data (48) must be divisible by the size of each value (24)"},
       Throws::kInvalidArgument, "Amount of data must be divisible by the size of each value"},
      {"variable push with fewer values than keys", nullptr,
       [](Store& s) { s.BatchPushVariableImpl(kIndex, {1, 2}, {Bytes(2, 1)}); },
       {"[INFO] Pushing 2 items to Memory", "[ERROR] Mismatch between number of keys and batch size"},
       Throws::kInvalidArgument, "Mismatch between number of keys and batch size"},
      {"push item", nullptr, [](Store& s) { s.PushItem(kIndex, 7, nullptr, 0); },
       {"[INFO] Pushing item to Memory with key: 7", "[INFO] Item successfully pushed to Memory"}},
      {"map push", nullptr, [](Store& s) { PushMap(s, 0); },
       {"[INFO] Pushing map. Expected version: 0",
        "[INFO] Map and version successfully pushed to Memory"}},
      {"refused map push", [](Store& s) { PushMap(s, 0); },
       [](Store& s) { PushMap(s, 0); },
       {"[INFO] Pushing map. Expected version: 0", "[WARNING] Version mismatch: expected 0, got 1"}},
      {"batch delete without keys", nullptr, [](Store& s) { s.BatchDeleteItemsImpl(kIndex, {}); },
       {"[INFO] Deleting 0 items from Memory", "[WARNING] No keys provided for batch deletion"}},
      {"batch delete without table", nullptr, [](Store& s) { s.BatchDeleteItemsImpl(kIndex, {1}); },
       {"[INFO] Deleting 1 items from Memory",
        "[WARNING] Index name for hashed_index_name does not exist.",
        "[INFO] Items successfully deleted from Memory"}},
      {"delete item without table", nullptr, [](Store& s) { s.DeleteItem(kIndex, 3); },
       {"[INFO] Deleting item from Memory with key: 3",
        "[WARNING] Index name not found during DeleteItem"}},
      {"delete item", [](Store& s) { PushFixed(s, {3}); },
       [](Store& s) { s.DeleteItem(kIndex, 3); },
       {"[INFO] Deleting item from Memory with key: 3", "[INFO] Item successfully deleted from Memory"}},
      {"delete absent index", nullptr, [](Store& s) { s.DeleteIndexImpl(kIndex); },
       {"[INFO] Deleting index from Memory", "[WARNING] Cannot delete index. Index does not exist."}},
      {"delete index", [](Store& s) { PushFixed(s, {3}); },
       [](Store& s) { s.DeleteIndexImpl(kIndex); },
       {"[INFO] Deleting index from Memory", "[INFO] Index successfully deleted from Memory"}},
      {"get item without table", nullptr, [](Store& s) { s.GetItem(kIndex, 3); },
       {"[INFO] Getting item from Memory", "[WARNING] Index name not found in MemoryKeystore"}},
      {"get item after its table was emptied by a batch delete",
       [](Store& s) {
         // Batch-deleting every key pushed here leaves GetItem reporting the index name as not
         // found. Compare the single DeleteItem case below, which reports the key as missing
         // instead.
         PushFixed(s, {3, 4});
         s.BatchDeleteItemsImpl(kIndex, {3, 4});
       },
       [](Store& s) { s.GetItem(kIndex, 3); },
       {"[INFO] Getting item from Memory", "[WARNING] Index name not found in MemoryKeystore"}},
      {"get item after its last item was deleted alone",
       [](Store& s) {
         // After one DeleteItem removes the last key, GetItem still finds the index and reports
         // only the key as absent.
         PushFixed(s, {3});
         s.DeleteItem(kIndex, 3);
       },
       [](Store& s) { s.GetItem(kIndex, 3); },
       {"[INFO] Getting item from Memory", "[WARNING] Key not found in MemoryKeystore for index"}},
      {"get item", [](Store& s) { PushFixed(s, {3}); },
       [](Store& s) { s.GetItem(kIndex, 3); },
       {"[INFO] Getting item from Memory", "[INFO] Item found in Memory"}},
      {"get map without table", nullptr, [](Store& s) { s.GetMapImpl(kIndex, kMapKey, kVersionKey); },
       {"[INFO] Getting map and version from Memory", "[WARNING] Index name not found in MemoryKeystore"}},
      {"get map that was never pushed", [](Store& s) { PushFixed(s, {3}); },
       [](Store& s) { s.GetMapImpl(kIndex, kMapKey, kVersionKey); },
       {"[INFO] Getting map and version from Memory",
        "[WARNING] Map key not found in MemoryKeystore for index",
        "[WARNING] Version key not found in MemoryKeystore for index",
        "[INFO] Map and version retrieved from Memory"}},
      {"get map with a 9-byte version", [](Store& s) { PushMap(s, 0); PushVersion(s, Bytes(9, 0)); },
       [](Store& s) { s.GetMapImpl(kIndex, kMapKey, kVersionKey); },
       {"[INFO] Getting map and version from Memory", "[WARNING] Version data has incorrect size",
        "[INFO] Map and version retrieved from Memory"}},
      {"batch read without keys", nullptr, [](Store& s) { s.BatchGetItemsImpl(kIndex, {}); },
       {"[WARNING] No keys provided for batch retrieval"}},
      {"batch read without table", nullptr, [](Store& s) { s.BatchGetItemsImpl(kIndex, {1, 2}); },
       {"[INFO] Getting 2 items from Memory",
        "[WARNING] Index not found in MemoryKeystore. Returning default values."}},
      {"batch read", [](Store& s) { PushFixed(s, {1}); },
       [](Store& s) { s.BatchGetItemsImpl(kIndex, {1}); },
       {"[INFO] Getting 1 items from Memory", "[INFO] Items successfully retrieved from Memory"}},
      {"batch read with value size 0", [](Store& s) { s.SetValueSizeImpl(kIndex, 0); },
       [](Store& s) { s.BatchGetItemsImpl(kIndex, {1}); },
       {"[INFO] Getting 1 items from Memory",
        "[WARNING] Index not found in MemoryKeystore. Returning default values.",
        "[ERROR] Exception in BatchGetItems: Data size must be a multiple of the number of columns"},
       Throws::kRuntimeError,
       "Exception in BatchGetItems: Data size must be a multiple of the number of columns"},
      {"variable read without keys", nullptr, [](Store& s) { s.BatchGetVariableImpl(kIndex, {}); },
       {"[WARNING] No keys provided for batch retrieval"}},
      {"variable read without table", nullptr, [](Store& s) { s.BatchGetVariableImpl(kIndex, {1}); },
       {"[INFO] Getting 1 items from Memory",
        "[WARNING] Index not found in MemoryKeystore. Returning empty vectors."}},
      {"variable read", [](Store& s) { PushFixed(s, {1}); },
       [](Store& s) { s.BatchGetVariableImpl(kIndex, {1}); },
       {"[INFO] Getting 1 items from Memory", "[INFO] Items successfully retrieved from Memory"}},
      {"delete config item", nullptr, [](Store& s) { s.DeleteConfigItem("a.nvs"); },
       {"[WARNING] MemoryKeystore does not support DeleteConfigItem"}},
      {"delete config item if unchanged", nullptr,
       [](Store& s) { s.DeleteConfigItemIf("a.nvs", nullptr, 0); },
       {"[WARNING] MemoryKeystore does not support DeleteConfigItemIf"}},
      {"load config item", nullptr, [](Store& s) { s.LoadConfigItem("a.nvs"); }, {},
       Throws::kRuntimeError, "MemoryKeystore does not support PushConfigItem and LoadConfigItem yet"},
      {"silent operations", nullptr,
       [](Store& s) {
         // These four calls are expected to log nothing and throw nothing. No LoadConfigItem
         // follows, since that call throws.
         s.PushConfigItem("a.nvs", nullptr, 0);
         s.ConfigItemExists("a.nvs");
         s.GetTotalSize(kIndex);
         s.GetAllKeys(kIndex);
       },
       {}},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store per case keeps items from one case out of the next. The constructor case builds
    // a second, ID-typed store inside its action, and that constructor's line is the one compared.
    MemoryKeystore store(config_, BackingStoreType::VECTORS);
    if (c.setup) c.setup(store);
    // Discards the lines from construction and setup.
    log_.Take();
    Throws thrown = Throws::kNothing;
    std::string what;
    // Only these two exception types are recorded. Any other type escapes the test body, and gtest
    // reports it as a failure.
    try {
      c.action(store);
    } catch (const std::invalid_argument& e) {
      thrown = Throws::kInvalidArgument;
      what = e.what();
    } catch (const std::runtime_error& e) {
      thrown = Throws::kRuntimeError;
      what = e.what();
    }
    EXPECT_EQ(log_.Take(), c.lines);
    EXPECT_EQ(thrown, c.throws);
    // what() must match exactly, and it can differ from the logged text. For a mismatched batch,
    // the log shows the counts "(2)" and "(3)" while the exception message leaves them out.
    EXPECT_EQ(what, c.what);
  }
}

// Checks that a batch of variable values stores only the non-empty ones.
TEST_F(MemoryKeystoreTest, EmptyVariableValuesAreSkipped) {
  MemoryKeystore store(config_, BackingStoreType::METADATA);
  // Keys 1 and 3 get one byte each and key 2's empty value is not stored, so the total is 2.
  store.BatchPushVariableImpl(kIndex, {1, 2, 3}, {Bytes(1, 1), Bytes{}, Bytes(1, 3)});
  EXPECT_EQ(store.GetTotalSize(kIndex), 2u);

  // An empty value leaves an earlier value of its key as it was.
  store.BatchPushVariableImpl(kIndex, {2}, {Bytes(5, 2)});
  // Key 2 now holds 5 bytes. Repeating the batch stores keys 1 and 3 again and leaves key 2 as it
  // was: 3 items, with key 2 still 5 bytes of 2.
  store.BatchPushVariableImpl(kIndex, {1, 2, 3}, {Bytes(1, 1), Bytes{}, Bytes(1, 3)});
  EXPECT_EQ(store.GetTotalSize(kIndex), 3u);
  EXPECT_EQ(store.BatchGetVariableImpl(kIndex, {2})[0], Bytes(5, 2));
}

TEST_F(MemoryKeystoreTest, VersionItemOfAnotherLengthCountsAsVersionZero) {
  MemoryKeystore store(config_, BackingStoreType::INDEX);
  // If the first eight of these bytes were read, they would give 2^64 - 1 in any byte order. A
  // push that succeeds at expected 0 therefore shows the whole 9-byte item counts as 0.
  PushVersion(store, Bytes(9, 0xFF));
  const Bytes map(3, 7);
  EXPECT_TRUE(store.PushMapImpl(kIndex, kMapKey, map.data(), map.size(), kVersionKey, 0));
  VersionedMap read = store.GetMapImpl(kIndex, kMapKey, kVersionKey);
  // Expected 0 plus one.
  EXPECT_EQ(read.version, 1u);

  // Version 2^64 - 1 wraps to 0 on the next push.
  const auto top = EncodeVersion(~0ull);
  store.PushItem(kIndex, kVersionKey, top.data(), top.size());
  // The compare succeeds at ~0ull, and the new version ~0ull + 1 wraps to 0 in unsigned 64-bit
  // arithmetic.
  EXPECT_TRUE(store.PushMapImpl(kIndex, kMapKey, map.data(), map.size(), kVersionKey, ~0ull));
  EXPECT_EQ(store.GetMapImpl(kIndex, kMapKey, kVersionKey).version, 0u);
}

// Checks that a config item pushed to this store is accepted without error yet kept nowhere.
TEST_F(MemoryKeystoreTest, KeepsNoConfigItems) {
  MemoryKeystore store(config_, BackingStoreType::CONFIG);
  const Bytes item(4, 1);
  store.PushConfigItem("a.nvs", item.data(), item.size());
  // The push above left nothing behind, so the item is reported as absent.
  EXPECT_FALSE(store.ConfigItemExists("a.nvs"));
  // Loading any config item throws, whether or not it was pushed.
  EXPECT_THROW(store.LoadConfigItem("a.nvs"), std::runtime_error);
}

}  // namespace
}  // namespace nivora_encrypted_index::internal::backing_store::testing
