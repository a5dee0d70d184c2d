// The operations clients run in the interleaving test and the simulator,
// the indexes they start from, and the judging of readers and stores once
// a run has ended (interleaving_checker.h holds the invariants).
#ifndef NIVORA_TESTS_API_INTERLEAVING_OPS_H_
#define NIVORA_TESTS_API_INTERLEAVING_OPS_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/encrypted_index.h"
#include "tests/api/interleaving_checker.h"
#include "tests/api/interleaving_model.h"
#include "tests/api/interleaving_world.h"

namespace nivora_test::interleavings {

inline constexpr char kName[] = "interleaved";
// Untouched items of the bases that train; the training minimum while
// their runs go (TrainingAtFillers).
inline constexpr size_t kFillers = 64;
// Queries of a kQueryFiller operation, and the step between their fillers
// (even: a filtered one stays at fillers its filter keeps).
inline constexpr size_t kFillerQueries = 4;
inline constexpr size_t kFillerStep = 6;

// Sanitizer builds run several times slower: the tables of two events and
// the simulator run fewer cases there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif

inline std::array<uint8_t, 32> KeyOf(int which) { return TestIndexKey(static_cast<uint8_t>(which)); }

enum class Op {
  kUpsertNew,
  kUpsertAgain,
  kDelete,
  kGet,
  kListIds,
  kQuery,
  kQueryFiltered,
  kTrain,
  kDeleteIndex,
  kCreateSameKey,
  kCreateOtherKey,
  kLoadIndex,
  // Creations that then write the new ids through the index they created
  // (drawn by families of their own, not from kOps).
  kCreateSameKeyAndWrite,
  kCreateOtherKeyAndWrite,
  // A load of the name under the run's key that then writes the new ids
  // (drawn by a family of its own).
  kLoadIndexAndWrite,
  // Reads and trainings of the family of readers beside writers: queries
  // at the exact vectors of fillers, one after the other through one index
  // object (kFillerQueries of them, from its party's `filler` on), filtered
  // or not, and three trainings one after the other.
  kQueryFiller,
  kQueryFillerFiltered,
  kTrainRepeatedly,
};
inline constexpr Op kOps[] = {Op::kUpsertNew,     Op::kUpsertAgain,   Op::kDelete,
                              Op::kGet,           Op::kListIds,       Op::kQuery,
                              Op::kQueryFiltered, Op::kTrain,         Op::kDeleteIndex,
                              Op::kCreateSameKey, Op::kCreateOtherKey, Op::kLoadIndex};

// The index a run starts from.
enum class Base { kSmall, kLarge, kLargeTrained };

std::string OpName(Op op, Base base);
bool IsRead(Op op);
bool IsCreation(Op op);
// What op does to the index when it takes effect, written by `by`.
Effect EffectOf(Op op, const std::string& by);

// One client: a process (its own, or shared with another client) and the
// index object it works with.
struct Party {
  std::shared_ptr<Process> process;
  std::unique_ptr<nivora::EncryptedIndex> index;
  int key = 1;  // of the index object
  bool created = false;  // the index object is of an index the run created
  uint64_t top_k = 2;  // its queries'
  size_t filler = 0;  // the filler its queries at a filler are asked at
  bool query_metadata = false;  // its queries ask for their hits' metadata
};

// What an operation returned or raised.
struct Done {
  bool raised = false;
  std::string error;
  std::vector<nivora::GetResultItem> got;
  std::vector<std::string> listed;
  nivora::QueryResult queried;
  QueryAsk ask;  // the query's
  // Queries after the first, one after the other, each with its ask.
  std::vector<std::pair<QueryAsk, nivora::QueryResult>> queried_next;
  // Raised, and said its change could not be undone: each item it wrote is
  // as before or as written, and records no item names may stay, as of a
  // write whose answer was lost.
  bool NotUndone() const;
};

// A prepared index and what the stores held of its untouched items.
struct Prepared {
  Base base = Base::kSmall;
  SharedStores stores;
  StoredRecords baseline;
  // The fillers of a large index: kFillers, unless set before Prepare (an
  // index whose lists span several reads of a store).
  size_t fillers = 0;
  uint64_t lists = 1;  // lists a query probes: every list the index may have
  bool labelled = false;  // its fillers carry their FillerMetadata
};
void Prepare(Prepared& p);

Model StartingModel();

// Runs op as `by` ("A", "B", "C") on c's index object; never throws.
Done Perform(Op op, Party& c, const std::string& by, uint64_t lists);

// Opens the run's index (under key 1) in a new process of the stores.
Party Open(SharedStores& stores, const std::string& identity, bool cached = true, int cpu_threads = 1);

// Whether a raise of op is explained without a fault of its own: a state
// it may have met makes it fail (the index gone or taken), or, but for a
// read, an operation beside it trains the index (a read beside a training
// of a live index answers).
bool RaiseExplained(Op op, const Model& window, bool beside_training);

// The judging of one operation's outcome against what it may have met.
void JudgeOperation(Checker& checker, Findings& findings, const std::string& who, Op op,
                    const Done& done, const Model& window, bool faulted, bool beside_training);

// Readers and stores once a run has ended.
struct Ending {
  SharedStores& stores;
  Findings& findings;
  Checker& checker;
  std::string prefix;  // of the process names
  uint64_t lists = 1;
  // Items a killed write (or one whose answer was lost) named: clients
  // whose caches it never reached may read them as before, until they open
  // the index again.
  std::set<std::string> killed_items;
  // Clients whose index objects stay open (cached or not), and a client
  // that opened the index before the run, which writes last.
  std::vector<Party*> open;
  Party* late = nullptr;
  // Whether a fault (failure, lost answer, death) met any client, and
  // whether to check, once the index is gone or replaced under another key,
  // that a creation and deletion after the run leave nothing of it (only
  // where stopped deletions are taken over at once).
  bool faulted = false;
  bool sweep = false;
  // Whether a client that opens the index again must read what the stores
  // hold (the simulator knows the order of store calls), but as before for
  // the items the stores hold as a killed write wrote them (of
  // `killed_versions`: id, version name) whose positions its caches
  // counted before the write stored its tokens (those of `counted_early`).
  // A killed delete another client's change followed stays unseen there
  // until the caches are refilled: its items (of killed_items) are
  // `killed_removals`, read as before where the stores hold none.
  bool reopened_reads_stores = false;
  std::set<const Party*> counted_early;
  std::set<std::string> killed_removals;
  std::set<std::pair<std::string, std::string>> killed_versions;
  // Whether a client that opens the index at the end writes to it.
  bool fresh_write = false;
  // Whether a store call of a write or training was failed, lost or
  // killed: its writer lease may stay (its removal is one of those calls),
  // and with it the marker of a deletion beside it, until the lease
  // expires and the next creation removes both.
  bool lease_may_stay = false;
  // Where runs keep the standard takeover time: the clock of the checks,
  // which Finish moves past every lease and marker before it finishes the
  // name (instead of Sweep).
  ClockAhead* finish = nullptr;
  // Index ids of calls a paused writer had begun and made as it woke, then
  // died before its next store write: what they stored stays, named by
  // nothing (the README's limit on a process paused inside a store call).
  std::set<uint64_t> made_by_the_woken_dead;

  void Judge(const Model& end);

 private:
  void Readers(const Model& end);
  void OtherKey(const Model& end);
  void Remains(const Model& end);
  void Sweep(bool gone);
  void Finish();
  void OpenClients(const Model& end);
  void Stores(const Model& end);
  void LateWrite(const Model& end);
  void OneWay(const std::string& who, nivora::EncryptedIndex& index);
  void FreshWrite(const Model& end);
  void CreatedWrites();
  std::string ProbeMissing(const std::string& reader_name, int key, bool cached);
  // What an uncached reader reads of every test item under a key (none
  // when the index does not open), read once per key.
  using ItemsRead = std::map<std::string, std::pair<std::vector<float>, std::string>>;
  using StoresRead = std::map<int, std::optional<ItemsRead>>;
  void ReadsStores(const std::string& who, nivora::EncryptedIndex& reopened, int key, bool counted_early_here,
                   StoresRead& stores_read);
};

// Trainings of kFillers items while it lives: the library's minimum
// (10,000) would make each client of a run read 10,000 items.
struct TrainingAtFillers {
  TrainingAtFillers();
  ~TrainingAtFillers();
  TrainingAtFillers(const TrainingAtFillers&) = delete;
  TrainingAtFillers& operator=(const TrainingAtFillers&) = delete;
};

// The error guard prints every raised exception: quiet while runs go.
class QuietErrors {
 public:
  QuietErrors();
  ~QuietErrors();
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  std::streambuf* err_;
};

}  // namespace nivora_test::interleavings

#endif  // NIVORA_TESTS_API_INTERLEAVING_OPS_H_
