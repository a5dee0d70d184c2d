// Named points inside long operations (training) at which the module's own
// tests can hold a process, to kill it there and check what it leaves
// behind. Without a handler a point costs one atomic load. Also the fewest
// items a training takes, which tests may lower to train small indexes, and
// the source of the random bits of item version keys, which tests may fix
// to make two writes of one item draw the same key.
//
// Also lowered sizes (items per write slice, entries a record keeps, keys
// one change entry names) so that tests of a few dozen items reach what
// those sizes bound. The stored formats stay the same: a lowered size only
// makes writers cut earlier.
//
// Thread-safe: the handler, the minimum, the source, the sizes and the clock
// are atomics; the handler is called on the thread that reaches the point.
#ifndef NIVORA_CORE_TEST_POINTS_H_
#define NIVORA_CORE_TEST_POINTS_H_

#include <cstdint>
#include <optional>

namespace nivora::internal {

using TestPointHandler = void (*)(const char* point);

// Installs handler (null removes it); it is called with each point's name.
void SetTestPointHandler(TestPointHandler handler);

// Calls the installed handler, if any, with point.
void ReachTestPoint(const char* point);

// Lets a training take as few as `items` items (0: the library's minimum
// again), so that a test can explore trainings of a few dozen items.
void SetTestTrainingMinimum(uint64_t items);

// The fewest items a training takes: `standard` unless a test lowered it.
uint64_t TrainingMinimum(uint64_t standard);

// Draws the random low 32 bits of new item version keys from `source`
// (called with the item's id hash) instead of the system's generator; null
// restores the generator.
using TestVersionBits = uint32_t (*)(uint64_t id_hash);
void SetTestVersionBits(TestVersionBits source);

// The source a test installed, or null.
TestVersionBits VersionBitsSource();

// Lowers the items a write stores per slice, the entries a writer keeps in
// the change record before moving the oldest to the external log, and the
// keys one change entry names before it is logged as whole (0: the
// standard size again; a value above the standard is not used).
void SetTestSliceSize(uint64_t items);
void SetTestRecentEntries(uint64_t entries);
void SetTestEntryKeyLimit(uint64_t keys);

// Each size: `standard` unless a test lowered it.
uint64_t SliceSize(uint64_t standard);
uint64_t RecentEntries(uint64_t standard);
uint64_t EntryKeyLimit(uint64_t standard);

// Stands in for the clocks that leases and deletion markers are dated and
// timed by (epoch time and the steady clock alike): `clock` returns the
// time on the calling thread, in nanoseconds since the epoch, and both
// follow it. A test gives each client a clock of its own (ahead or behind
// the others', a fraction of a second into its second), lets a held
// client's leases and markers age past the takeover time while others go
// on, or lets it wake late. Null restores the system's clocks.
using TestClock = int64_t (*)();
void SetTestClock(TestClock clock);

// The test's clock on the calling thread, or nullopt when none is set.
std::optional<int64_t> TestClockNanoseconds();

}  // namespace nivora::internal

#endif  // NIVORA_CORE_TEST_POINTS_H_
