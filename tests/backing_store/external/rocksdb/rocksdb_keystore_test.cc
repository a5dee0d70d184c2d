// RocksDBKeystore beyond the shared contract: stored bytes, persistence,
// the connection manager's sharing, the exact failure texts, and the
// compare-and-set under real concurrency and real lock waits.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <rocksdb/utilities/transaction.h>

#include "backing_store/byte_rows.h"
#include "backing_store/external/rocksdb/rocksdb_connection_manager.h"
#include "backing_store/external/rocksdb/rocksdb_keystore.h"
#include "backing_store/item_bytes.h"
#include "backing_store/log_capture.h"
#include "core/little_endian.h"
#include "temp_folder.h"

namespace nivora_encrypted_index::internal::backing_store::testing {
namespace {

namespace fs = std::filesystem;

// The map's key. Its 8 stored bytes are all 0xff, so it sorts after every other key of its index.
constexpr uint64_t kMapKey = 0xFFFFFFFFFFFFFFFFull;
// The version's key; stored little-endian, its first byte is 0x2A.
constexpr uint64_t kVersionKey = 42;

// Deterministic bytes: byte i is (seed*31 + i*7 + 1) mod 256. For example, Pattern(3, 1) is 32,
// 39, 46. Different seeds give different contents of the same length.
Bytes Pattern(size_t length, uint8_t seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return bytes;
}

// Lowercase hex, two digits per byte, high nibble first: "\x01\xff" gives "01ff".
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// The message of the exception `call` throws as E; fails when it throws none.
template <typename E, typename Call>
std::string ThrownText(const Call& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "nothing was thrown";
  return {};
}

// Sets HOME for its lifetime (unsets it for nullopt), then restores it.
class ScopedHome {
 public:
  // Saves HOME, if it is set, before changing it, so the destructor can restore it, or unset it
  // again if it was unset.
  explicit ScopedHome(const std::optional<std::string>& home) {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (home) {
      ::setenv("HOME", home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// Fixture. Make opens a keystore on TestFolder() unless given a folder; index_ is the index most
// tests use.
class RocksDBKeystoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<RocksDBKeystore> Make(BackingStoreType type = BackingStoreType::VECTORS,
                                        const std::string& folder = TestFolder()) {
    // No table name: a RocksDB keystore takes its folder from the connection string.
    nivora::DBConfig config(nivora::Location::ROCKSDB, std::nullopt, folder);
    return std::make_unique<RocksDBKeystore>(config, type);
  }

  LogCapture log_;
  const uint64_t index_ = 0x1234567890ull;
};

TEST_F(RocksDBKeystoreTest, StoredKeysHaveTheirFixedByteLayout) {
  struct Case {
    BackingStoreType type;
    uint64_t index;
    uint64_t key;
    std::string hex;
  };
  // Each expected key is 16 bytes: the hashed name (the index plus the store type's code), then
  // the key, both little-endian. For example, CONFIG turns 0x1122334455667700 into ...7701, stored
  // as 01 77 66 .. 11.
  const Case cases[] = {
      {BackingStoreType::VECTORS, 1, 2, "0400000000000000" "0200000000000000"},
      {BackingStoreType::INDEX, 1, 2, "0100000000000000" "0200000000000000"},
      // The hashed name wraps modulo 2^64.
      {BackingStoreType::ID, 0xFFFFFFFFFFFFFFFFull, 0x0102030405060708ull,
       "0400000000000000" "0807060504030201"},
      {BackingStoreType::CONFIG, 0x1122334455667700ull, 0xFFFFFFFFFFFFFFFFull,
       "0177665544332211" "ffffffffffffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    // The trace names the failing case by its expected hex.
    EXPECT_EQ(Hex(Make(c.type)->CreateKey(c.index, c.key)), c.hex);
  }
  auto keystore = Make(BackingStoreType::INDEX);
  // Config keys are the text "config:" followed by the item name, not the 16-byte layout.
  EXPECT_EQ(keystore->CreateConfigKey("a.nvs"), "config:a.nvs");

  // The version of a map is stored as exactly 8 little-endian bytes.
  const Bytes map = Pattern(10, 1);
  ASSERT_TRUE(keystore->PushMapImpl(index_, kMapKey, map.data(), map.size(), kVersionKey, 0));
  // Version 1 after the first push. GetItem reads the 8 bytes like any item, because map and
  // version are stored as items of the index.
  EXPECT_EQ(OnlyRow(keystore->GetItem(index_, kVersionKey)), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(OnlyRow(keystore->GetItem(index_, kMapKey)), map);
}

TEST_F(RocksDBKeystoreTest, StoreFoldersLieUnderTheDataFolder) {
  const std::string folder = TestFolder();
  // Each store type gets its own folder under the data folder; METADATA's is "metadata", created
  // when the keystore is built.
  EXPECT_EQ(Make(BackingStoreType::METADATA, folder)->db_path(), folder + "/metadata");
  EXPECT_TRUE(fs::is_directory(folder + "/metadata"));

  struct HomeCase {
    std::string home;
    std::string data_folder;
  };
  // Traced: a trailing slash on HOME is not doubled, "/" gives "/.nivoradb/data", and an empty
  // HOME gives a relative path.
  const HomeCase homes[] = {{"/home/u", "/home/u/.nivoradb/data"},
                            {"/home/u/", "/home/u/.nivoradb/data"},
                            {"/", "/.nivoradb/data"},
                            {"", ".nivoradb/data"}};
  for (const HomeCase& c : homes) {
    ScopedHome home(c.home);
    EXPECT_EQ(GetDefaultDataDirectory(), c.data_folder) << "HOME=" << c.home;
  }
  {
    ScopedHome home(std::nullopt);
    // With HOME unset and no folder given, both the helper and the factory throw.
    EXPECT_EQ(ThrownText<std::runtime_error>([] { GetDefaultDataDirectory(); }),
              "No data directory was provided and HOME environment variable is not set");
    nivora::DBConfig config(nivora::Location::ROCKSDB, std::nullopt, std::nullopt);
    EXPECT_THROW(Keystore::CreateKeystore(config, BackingStoreType::INDEX), std::runtime_error);
  }

  // Without a connection string (or with an empty one) the factory's
  // keystore lives in the default folder.
  const std::string home_folder = FreshFolder("home_" + std::to_string(::getpid()));
  // A folder named by the process id, so separate test processes do not share one home.
  ScopedHome home(home_folder);
  for (const std::optional<std::string>& connection :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    nivora::DBConfig config(nivora::Location::ROCKSDB, std::nullopt, connection);
    auto keystore = Keystore::CreateKeystore(config, BackingStoreType::INDEX);
    EXPECT_EQ(keystore->GetLocation(), nivora::Location::ROCKSDB);
    EXPECT_EQ(dynamic_cast<RocksDBKeystore&>(*keystore).db_path(),
              home_folder + "/.nivoradb/data/index");
  }
  EXPECT_TRUE(fs::is_directory(home_folder + "/.nivoradb/data/index"));
}

TEST_F(RocksDBKeystoreTest, DataSurvivesClosingAndReopening) {
  const Bytes map = Pattern(40, 9);
  {
    // These keystores close at the end of the block, and with them the folder's database.
    auto vectors = Make(BackingStoreType::VECTORS);
    auto index_store = Make(BackingStoreType::INDEX);
    auto config = Make(BackingStoreType::CONFIG);
    vectors->SetValueSizeImpl(index_, 16);
    vectors->BatchPushItemsImpl(index_, {1, 2}, Matrix({Pattern(16, 1), Pattern(16, 2)}));
    vectors->BatchPushVariableImpl(index_, {3}, {Pattern(300, 3)});
    ASSERT_TRUE(index_store->PushMapImpl(index_, kMapKey, map.data(), map.size(), kVersionKey, 0));
    config->PushConfigItem("kept.nvs", Pattern(5, 4).data(), 5);
  }
  // Closed once: only the VECTORS keystore used this folder.
  EXPECT_EQ(log_.Count("[INFO] Closed RocksDB connection for: " + TestFolder() + "/vectors"), 1u);

  auto vectors = Make(BackingStoreType::VECTORS);
  auto index_store = Make(BackingStoreType::INDEX);
  auto config = Make(BackingStoreType::CONFIG);
  // Two opens: one before the block closed the database and one now, so the reads below come from
  // disk.
  EXPECT_EQ(log_.Count("[INFO] Opened new RocksDB connection for: " + TestFolder() + "/vectors"),
            2u);
  // The value size is the object's, not stored: a new keystore starts at 8.
  EXPECT_EQ(vectors->GetValueSizeImpl(index_), kDefaultValueSize);
  // Without this the reads would use 8-byte rows.
  vectors->SetValueSizeImpl(index_, 16);
  // Rows follow the requested order, so row 0 is key 2.
  const auto rows = vectors->BatchGetItemsImpl(index_, {2, 1});
  EXPECT_EQ(RowOf(rows, 0), Pattern(16, 2));
  EXPECT_EQ(RowOf(rows, 1), Pattern(16, 1));
  EXPECT_EQ(vectors->BatchGetVariableImpl(index_, {3})[0], Pattern(300, 3));
  // Fixed and variable items count alike: keys 1, 2 and 3.
  EXPECT_EQ(vectors->GetTotalSize(index_), 3u);
  const VersionedMap stored = index_store->GetMapImpl(index_, kMapKey, kVersionKey);
  EXPECT_EQ(OnlyRow(stored.map), map);
  // The single push from version 0 left version 1 on disk.
  EXPECT_EQ(stored.version, 1u);
  EXPECT_EQ(OnlyRow(config->LoadConfigItem("kept.nvs")), Pattern(5, 4));
}

TEST_F(RocksDBKeystoreTest, OneDatabasePerFolderSharedByCount) {
  const std::string path = TestFolder() + "/vectors";
  auto first = Make();
  // The first keystore on a path opens the database and registers it with a count of 1.
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{
                             "[INFO] Opening RocksDB at: " + path,
                             "[INFO] RocksDB TransactionDB initialized at: " + path,
                             "[INFO] Opened new RocksDB connection for: " + path}));
  auto second = Make();
  // A second keystore on the same path reuses that database, and the count becomes 2.
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"[INFO] Reusing existing RocksDB connection for: " +
                                                  path + " (ref_count: 2)"});
  first->PushItem(index_, 1, Pattern(3, 1).data(), 3);
  // A write through one keystore is read through the other, since both use the same database.
  EXPECT_EQ(OnlyRow(second->GetItem(index_, 1)), Pattern(3, 1));
  log_.Take();

  // Releasing one holder lowers the count; the database stays open for the other.
  first.reset();
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"[INFO] Released RocksDB connection for: " +
                                                  path + " (ref_count: 1)"});
  EXPECT_EQ(OnlyRow(second->GetItem(index_, 1)), Pattern(3, 1));  // still open
  log_.Take();
  second.reset();
  // At count 0 the database closes.
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{
                             "[INFO] Released RocksDB connection for: " + path + " (ref_count: 0)",
                             "[INFO] Closed RocksDB connection for: " + path}));

  // A release for a path with no connection only warns.
  RocksDBConnectionManager::Instance().ReleaseConnection(path);
  EXPECT_EQ(log_.Take(), std::vector<std::string>{
                             "[WARNING] Attempted to release non-existent RocksDB connection for: " +
                             path});
  // Closed folders open again.
  auto third = Make();
  // A closed path opens anew: the second "Opened new" line for this path in this test.
  EXPECT_EQ(log_.Count("[INFO] Opened new RocksDB connection for: " + path), 2u);
}

TEST_F(RocksDBKeystoreTest, OneFolderSpelledTwiceIsOneDatabase) {
  // Opening one folder twice would give it two writers that ignore each
  // other's files: the spellings must meet in one connection.
  const std::string folder = TestFolder();
  auto first = Make(BackingStoreType::INDEX, folder);
  log_.Take();
  auto second = Make(BackingStoreType::INDEX, folder + "/");
  // The store folder is joined as text, so the doubled slash stays in db_path.
  EXPECT_EQ(second->db_path(), folder + "//index");
  // The other spelling still reaches the existing connection, logged under the new spelling with
  // count 2.
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"[INFO] Reusing existing RocksDB connection for: " +
                                                  folder + "//index (ref_count: 2)"});
  first->PushItem(1, 2, Pattern(3, 1).data(), 3);
  EXPECT_EQ(OnlyRow(second->GetItem(1, 2)), Pattern(3, 1));
  second.reset();
  // Releasing under the doubled spelling lowers the shared count to 1, and the first keystore
  // still reads.
  EXPECT_EQ(log_.Count("[INFO] Released RocksDB connection for: " + folder +
                       "//index (ref_count: 1)"),
            1u);
  EXPECT_EQ(OnlyRow(first->GetItem(1, 2)), Pattern(3, 1));
}

TEST_F(RocksDBKeystoreTest, ConstructionFailuresHoldNoConnection) {
  // A store folder whose database cannot be opened.
  const std::string folder = TestFolder();
  fs::create_directories(folder + "/index");
  // CURRENT names a manifest file that is not in the folder, so opening this database fails.
  std::ofstream(folder + "/index/CURRENT") << "MANIFEST-000099\n";
  const std::string text =
      ThrownText<std::runtime_error>([&] { Make(BackingStoreType::INDEX, folder); });
  EXPECT_TRUE(text.starts_with("Failed to open RocksDB: ")) << text;
  const std::vector<std::string> lines = log_.Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[INFO] Opening RocksDB at: " + folder + "/index");
  // The CRITICAL line carries RocksDB's own reason: the thrown text without its prefix.
  EXPECT_EQ(lines[1], "[CRITICAL] Failed to open RocksDB at " + folder + "/index: " +
                          text.substr(std::string("Failed to open RocksDB: ").size()));
  EXPECT_EQ(lines[2], "[CRITICAL] Failed to initialize RocksDB: " + text);
  // The failed open left no connection registered, so releasing it only warns.
  RocksDBConnectionManager::Instance().ReleaseConnection(folder + "/index");
  EXPECT_EQ(log_.Take(), std::vector<std::string>{
                             "[WARNING] Attempted to release non-existent RocksDB connection for: " +
                             folder + "/index"});

  // A data folder that cannot be made: the file system's exception, unlogged.
  const std::string file = folder + "/plain_file";
  std::ofstream(file) << "x";
  // The data folder is a regular file, so making the store folder inside it throws
  // filesystem_error, and nothing is logged.
  EXPECT_THROW(Make(BackingStoreType::INDEX, file), fs::filesystem_error);
  EXPECT_TRUE(log_.Take().empty());

  // An unknown store kind.
  EXPECT_EQ(ThrownText<std::runtime_error>(
                [&] { Make(static_cast<BackingStoreType>(6), folder); }),
            "Unknown BackingStoreType");
}

TEST_F(RocksDBKeystoreTest, FailuresCarryTheirExactTexts) {
  auto keystore = Make();
  // A missing config item logs a warning, then throws the wrapped error and logs it at ERROR.
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { keystore->LoadConfigItem("never.nvs"); }),
            "Exception in LoadConfigItem: Config item not found");
  EXPECT_EQ(log_.Count("[WARNING] Config item not found in RocksDB"), 1u);
  EXPECT_EQ(log_.Count("[ERROR] Exception in LoadConfigItem: Config item not found"), 1u);
  EXPECT_FALSE(keystore->ConfigItemExists("never.nvs"));
  // Deleting a missing config item still logs success.
  keystore->DeleteConfigItem("never.nvs");
  EXPECT_EQ(log_.Count("[INFO] Config item successfully deleted from RocksDB"), 1u);

  // An empty value is stored: the item exists and loads as empty.
  keystore->PushConfigItem("empty.nvs", nullptr, 0);
  EXPECT_TRUE(keystore->ConfigItemExists("empty.nvs"));
  EXPECT_TRUE(keystore->LoadConfigItem("empty.nvs").empty());

  // A missing item reads as empty with a warning, not as a throw.
  EXPECT_TRUE(keystore->GetItem(index_, 99).empty());
  EXPECT_EQ(log_.Count("[WARNING] Key not found in RocksDB"), 1u);

  EXPECT_EQ(ThrownText<std::invalid_argument>([&] {
              // Rows of 12 bytes do not fit the default value size of 8, so the push is rejected.
              keystore->BatchPushItemsImpl(index_, {1, 2}, Matrix({Pattern(12, 1), Pattern(12, 2)}));
            }),
            "Amount of data must be divisible by the size of each value");
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] {
              // Two keys but one row.
              keystore->BatchPushItemsImpl(index_, {1, 2}, Matrix({Pattern(8, 1)}));
            }),
            "Mismatch between number of keys and batch size");
  EXPECT_EQ(ThrownText<std::invalid_argument>(
                [&] { keystore->BatchPushVariableImpl(index_, {1, 2}, {Pattern(3, 1)}); }),
            "Mismatch between number of keys and batch size");
  // None of the rejected batches wrote anything.
  EXPECT_EQ(keystore->GetTotalSize(index_), 0u);

  // A stored value shorter than the value size reads as a zero row.
  keystore->PushItem(index_, 5, Pattern(7, 5).data(), 7);
  // Key 5 holds 7 bytes, short of the size 8, so it reads as zeros; key 6 holds exactly 8 and
  // reads back as stored.
  keystore->PushItem(index_, 6, Pattern(8, 6).data(), 8);
  const auto rows = keystore->BatchGetItemsImpl(index_, {5, 6});
  EXPECT_EQ(RowOf(rows, 0), Bytes(8, 0));
  EXPECT_EQ(RowOf(rows, 1), Pattern(8, 6));

  // With value size 0 the rows have no columns, so the read throws the matrix's size error,
  // wrapped.
  keystore->SetValueSizeImpl(index_, 0);
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { keystore->BatchGetItemsImpl(index_, {5}); }),
            "Exception in BatchGetItems: Data size must be a multiple of the number of columns");
}

TEST_F(RocksDBKeystoreTest, VersionItemsOfAnotherLengthFailMapOperations) {
  auto keystore = Make(BackingStoreType::INDEX);
  const Bytes map = Pattern(10, 1);
  // With no version stored, the current version reads as 0, so expecting 3 is refused and nothing
  // is written.
  EXPECT_FALSE(keystore->PushMapImpl(index_, kMapKey, map.data(), map.size(), kVersionKey, 3));
  EXPECT_EQ(log_.Count("[WARNING] Version mismatch: expected 3, got 0"), 1u);
  EXPECT_EQ(keystore->GetTotalSize(index_), 0u);

  // Plants a 4-byte version. Both the map push and the map read then throw rather than take a
  // version from it.
  keystore->PushItem(index_, kVersionKey, Pattern(4, 2).data(), 4);
  EXPECT_EQ(ThrownText<std::runtime_error>([&] {
              keystore->PushMapImpl(index_, kMapKey, map.data(), map.size(), kVersionKey, 0);
            }),
            "Exception in PushMap: Failed to get version: OK");
  EXPECT_EQ(ThrownText<std::runtime_error>(
                [&] { keystore->GetMapImpl(index_, kMapKey, kVersionKey); }),
            "Failed to retrieve map from RocksDB: Failed to get version: OK");
  // The failed push left no map behind.
  EXPECT_TRUE(keystore->GetItem(index_, kMapKey).empty());
}

TEST_F(RocksDBKeystoreTest, RepeatedKeysInOneBatchKeepTheLastValue) {
  auto keystore = Make();
  keystore->PushItem(index_, 8, Pattern(2, 8).data(), 2);
  // Key 5 appears three times, and the last row, Pattern(8, 5), is the one kept; keys 3 and 9 get
  // their own rows.
  keystore->BatchPushItemsImpl(index_, {5, 3, 5, 9, 5},
                               Matrix({Pattern(8, 1), Pattern(8, 2), Pattern(8, 3), Pattern(8, 4),
                                     Pattern(8, 5)}));
  const auto rows = keystore->BatchGetItemsImpl(index_, {5, 3, 9});
  EXPECT_EQ(RowOf(rows, 0), Pattern(8, 5));
  EXPECT_EQ(RowOf(rows, 1), Pattern(8, 2));
  EXPECT_EQ(RowOf(rows, 2), Pattern(8, 4));

  // Empty variable values are skipped: key 8 keeps its earlier value.
  keystore->BatchPushVariableImpl(index_, {7, 8, 9, 7},
                                  {Pattern(3, 1), Bytes{}, Pattern(3, 2), Pattern(2, 3)});
  // Key 7 appears twice, so the later Pattern(2, 3) wins. Key 8 keeps the 2 bytes from PushItem.
  const auto values = keystore->BatchGetVariableImpl(index_, {7, 8, 9});
  EXPECT_EQ(values[0], Pattern(2, 3));
  EXPECT_EQ(values[1], Pattern(2, 8));
  EXPECT_EQ(values[2], Pattern(3, 2));
}

TEST_F(RocksDBKeystoreTest, ScansFollowStoredByteOrderAndStayInsideTheirIndex) {
  auto keystore = Make();
  keystore->BatchPushVariableImpl(index_, {3, 1, 256}, {Pattern(1, 1), Pattern(1, 2), Pattern(1, 3)});
  // Keys come back in the order of their little-endian bytes: 256 is 00 01 .., 1 is 01 00 .., 3 is
  // 03 00 .., so 256 comes first.
  EXPECT_EQ(keystore->GetAllKeys(index_), (std::vector<uint64_t>{256, 1, 3}));
  EXPECT_EQ(keystore->GetTotalSize(index_), 3u);
  // A config item in the same database, checked at the end to show the deletions below did not
  // touch it.
  keystore->PushConfigItem("beside.nvs", Pattern(3, 1).data(), 3);

  // Indexes whose prefix ends in 0xFF bytes, up to all of them: the scans and
  // the compaction of a deletion must find their end without wrapping.
  const uint64_t store = static_cast<uint64_t>(BackingStoreType::VECTORS);
  // For example, 0x00000000000000FF is stored as ff 00 .. 00, and its neighbour 0x100 as 00 01 00
  // ... For all ones the neighbour wraps to hashed name 0.
  for (uint64_t hashed : {0x00000000000000FFull, 0x01000000000000FFull, 0x00FFFFFFFFFFFFFFull,
                          0xFFFFFFFFFFFFFFFFull}) {
    SCOPED_TRACE(hashed);
    // Subtracting VECTORS' code makes the hashed name exactly `hashed`.
    const uint64_t index = hashed - store;
    const uint64_t neighbour = hashed + 1 - store;  // the next hashed name, wrapping
    keystore->BatchPushVariableImpl(index, {1, 2}, {Pattern(4, 1), Pattern(4, 2)});
    keystore->BatchPushVariableImpl(neighbour, {7}, {Pattern(4, 7)});
    EXPECT_EQ(keystore->GetAllKeys(index), (std::vector<uint64_t>{1, 2}));
    log_.Take();
    // Must remove keys 1 and 2 of this index and leave the neighbour's key 7.
    keystore->DeleteIndexImpl(index);
    const std::vector<std::string> lines = log_.Take();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[INFO] Compaction completed after index deletion"),
              1);
    EXPECT_EQ(keystore->GetTotalSize(index), 0u);
    EXPECT_EQ(keystore->GetAllKeys(neighbour), std::vector<uint64_t>{7});
    keystore->DeleteIndexImpl(neighbour);
  }
  // index_'s three items survived the deletions of the other indexes.
  EXPECT_EQ(keystore->GetTotalSize(index_), 3u);
  EXPECT_TRUE(keystore->ConfigItemExists("beside.nvs"));

  // An index without items: the compaction still runs, with all three lines.
  log_.Take();
  // An index that was never written.
  keystore->DeleteIndexImpl(index_ + 1000);
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{
                             "[INFO] Deleting index data from RocksDB",
                             "[INFO] Compaction completed after index deletion",
                             "[INFO] Index data successfully deleted from RocksDB"}));
}

TEST_F(RocksDBKeystoreTest, DeleteIndexAlsoClearsTheAttachedCache) {
  auto keystore = Make(BackingStoreType::CONTENTS);
  // With the cache on, BatchPushVariable also fills the cache, as the size check below shows.
  keystore->EnableCache();
  ASSERT_NE(keystore->GetCache(), nullptr);
  keystore->BatchPushVariable(index_, {1, 2}, {Pattern(3, 1), Pattern(3, 2)});
  ASSERT_EQ(keystore->GetCache()->GetTotalSize(index_), 2u);
  // DeleteIndexImpl empties both the store and its cache.
  keystore->DeleteIndexImpl(index_);
  EXPECT_EQ(keystore->GetTotalSize(index_), 0u);
  EXPECT_EQ(keystore->GetCache()->GetTotalSize(index_), 0u);
}

// Eight clients, each with its own keystore object, count up one shared
// counter through compare-and-set with retries: every accepted push must have
// read the newest map, so the counter, the accepted pushes and the version
// all agree. A map read apart from its version would lose increments.
TEST_F(RocksDBKeystoreTest, RacingCompareAndSetsLoseNoIncrement) {
  constexpr int kThreads = 8;
  constexpr int kIncrementsEach = 40;
  std::vector<std::unique_ptr<RocksDBKeystore>> keystores;
  for (int t = 0; t < kThreads; ++t) keystores.push_back(Make(BackingStoreType::INDEX));

  // Shared by all threads; it must end at 8 * 40 = 320.
  std::atomic<int> accepted{0};
  // Holds each thread until all eight are ready, so their loops overlap.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RocksDBKeystore& keystore = *keystores[t];
      start.arrive_and_wait();
      for (int done = 0; done < kIncrementsEach;) {
        // Map and version are read together; the push below expects the version read with this
        // map.
        const VersionedMap current = keystore.GetMapImpl(index_, kMapKey, kVersionKey);
        const uint64_t counter =
            current.map.empty() ? 0 : nivora::LoadLittleEndian<uint64_t>(current.map.data);
        uint8_t next[8];
        nivora::StoreLittleEndian(counter + 1, next);
        // Refused when another thread pushed since the read; the loop then retries with a fresh
        // read.
        if (keystore.PushMapImpl(index_, kMapKey, next, sizeof next, kVersionKey,
                                 current.version)) {
          ++accepted;
          ++done;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const VersionedMap final_map = keystores[0]->GetMapImpl(index_, kMapKey, kVersionKey);
  ASSERT_EQ(final_map.map.cols, 8u);
  EXPECT_EQ(accepted.load(), kThreads * kIncrementsEach);
  EXPECT_EQ(nivora::LoadLittleEndian<uint64_t>(final_map.map.data),
            static_cast<uint64_t>(accepted.load()));
  // The version starts at 0 and rises by one per accepted push.
  EXPECT_EQ(final_map.version, static_cast<uint64_t>(accepted.load()));
}

// A map key whose stored bytes sort before its version key's: a push that
// locked the version key first and the map key second met the write batches
// of both keys (which lock them sorted) in a circle until a lock wait gave up.
TEST_F(RocksDBKeystoreTest, MapPushesAndBatchDeletesOfItsKeysNeverLockEachOtherOut) {
  constexpr uint64_t kLowMapKey = 7;  // 07 00 .. sorts before 2A 00 ..
  constexpr int kPushers = 4, kDeleters = 2, kSteps = 150;
  std::vector<std::unique_ptr<RocksDBKeystore>> keystores;
  for (int t = 0; t < kPushers + kDeleters; ++t) keystores.push_back(Make(BackingStoreType::INDEX));
  std::atomic<int> failures{0};
  std::latch start(kPushers + kDeleters);
  std::vector<std::thread> threads;
  for (int t = 0; t < kPushers + kDeleters; ++t) {
    threads.emplace_back([&, t] {
      RocksDBKeystore& keystore = *keystores[t];
      start.arrive_and_wait();
      // Every thread stops once any thread has failed.
      for (int step = 0; step < kSteps && failures.load() == 0; ++step) {
        try {
          if (t >= kPushers) {
            // Deleters remove the map key and the version key in one batch, the same two keys the
            // pushers lock.
            keystore.BatchDeleteItemsImpl(index_, {kLowMapKey, kVersionKey});
            continue;
          }
          const uint64_t version = keystore.GetMapImpl(index_, kLowMapKey, kVersionKey).version;
          const Bytes map = Pattern(8, static_cast<uint8_t>(step));
          // A refused compare-and-set is expected here and its result is ignored; only a thrown
          // error, such as a lock timeout, counts as a failure.
          keystore.PushMapImpl(index_, kLowMapKey, map.data(), map.size(), kVersionKey, version);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "thread " << t << ": " << e.what();
          failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(RocksDBKeystoreTest, AHeldVersionLockMakesAPushFailAfterTheTimeout) {
  auto keystore = Make(BackingStoreType::INDEX);
  const Bytes map = Pattern(10, 1);
  // The stored version is now 1.
  ASSERT_TRUE(keystore->PushMapImpl(index_, kMapKey, map.data(), map.size(), kVersionKey, 0));

  // Another holder of the same database locks the version key.
  RocksDBConnectionLease other(keystore->db_path());
  // Reading the version key for update holds its lock until the transaction is rolled back.
  std::unique_ptr<rocksdb::Transaction> holder(other.db()->BeginTransaction({}));
  std::string version;
  ASSERT_TRUE(holder->GetForUpdate({}, keystore->CreateKey(index_, kVersionKey), &version).ok());

  // The push waits on that lock and throws once its lock timeout passes; the text carries
  // RocksDB's "timed out" status.
  const std::string text = ThrownText<std::runtime_error>([&] {
    keystore->PushMapImpl(index_, kMapKey, map.data(), map.size(), kVersionKey, 1);
  });
  EXPECT_TRUE(text.starts_with("Exception in PushMap: Failed to get version: ")) << text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
  // The timed-out push changed nothing: the version is still 1.
  EXPECT_EQ(keystore->GetMapImpl(index_, kMapKey, kVersionKey).version, 1u);

  ASSERT_TRUE(holder->Rollback().ok());
  // With the lock released, the same push expecting 1 succeeds and raises the version to 2.
  EXPECT_TRUE(keystore->PushMapImpl(index_, kMapKey, map.data(), map.size(), kVersionKey, 1));
  EXPECT_EQ(keystore->GetMapImpl(index_, kMapKey, kVersionKey).version, 2u);
}

}  // namespace
}  // namespace nivora_encrypted_index::internal::backing_store::testing
