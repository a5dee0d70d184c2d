// A child forked from a process with an open database, while RocksDB's own
// threads wait: it ends through exit() with its status, instead of waiting
// for ever in RocksDB's exit-time teardown for threads the fork did not
// copy. The parent's database goes on.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <rocksdb/options.h>

#include "backing_store/external/rocksdb/rocksdb_connection_manager.h"
#include "backing_store/log_capture.h"
#include "forked_child.h"
#include "temp_folder.h"

namespace nivora_encrypted_index::internal::backing_store::testing {
namespace {

TEST(RocksDBChildExitTest, AChildEndsThroughExitWithItsStatus) {
  LogCapture log;
  std::filesystem::create_directories(TestFolder());
  RocksDBConnectionLease lease(TestFolder());
  ASSERT_TRUE(lease.db()->Put(rocksdb::WriteOptions(), "before", "1").ok());
  ASSERT_TRUE(nivora::testing::OtherThreadsSleep());
  EXPECT_EQ(nivora::testing::InChild([] {
              std::exit(7);
              return false;
            }),
            7);
  ASSERT_TRUE(lease.db()->Put(rocksdb::WriteOptions(), "after", "2").ok());
  std::string value;
  ASSERT_TRUE(lease.db()->Get(rocksdb::ReadOptions(), "before", &value).ok());
  EXPECT_EQ(value, "1");
}

}  // namespace
}  // namespace nivora_encrypted_index::internal::backing_store::testing
