// nivora_encrypted_index::Client is the engine of one open encrypted index:
// it turns centroid assignments and item data into encrypted records and
// position tokens in six keystores and back, keeps the index's key schedule
// and its counter map, and stores its own configuration as the encrypted
// config item "<index name>.nei".
//
// Ownership: the engine borrows the six keystores and the logger, which
// must outlive it; it owns its counter map, salts and seeds, sub-keys and
// token cache, and wipes the key material when destroyed.
//
// Thread safety: none of its own. One Client is never used by two threads
// at once: calls on it must not overlap (the index layer serialises them).
// Every operation that writes to the stores logs its change in the index's
// change record (change_log.h states the protocol) once its writes are done,
// also when it fails after writing part of them; the Index API reads the
// record at the start of each operation and brings the RAM caches up to it
// (SyncCaches). Its parallel work runs in OpenMP regions inside its
// operations, on cpu_threads threads whichever thread calls: every public
// operation opens a nivora::ScopedThreadCount with it. Several Clients, in
// one process or several, may work on one index: they agree only through
// the stores, by compare-and-set of the change record and of the counter
// map. Every
// constructor also sets the calling thread's OpenMP default thread count (to
// cpu_threads, 1 when unset, unless that is 0 or less) and selects its logger
// as the engine-side logger for as long as the Client lives.
//
// Failures are exceptions: std::invalid_argument for bad arguments,
// std::runtime_error for failed operations; keystore exceptions pass through.
#ifndef NIVORA_ENCRYPTED_INDEX_CLIENT_H_
#define NIVORA_ENCRYPTED_INDEX_CLIENT_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backing_store/keystore.h"
#include "core/flags.h"
#include "core/item_batch.h"
#include "core/logger.h"
#include "core/parallel_for.h"
#include "core/test_points.h"
#include "core/write_fence.h"
#include "encrypted_index/change_stamp.h"
#include "encrypted_index/change_tracker.h"
#include "encrypted_index/counter_map.h"
#include "encrypted_index/deletion_marker.h"
#include "encrypted_index/cryptography/secret.h"
#include "encrypted_index/ingest_tokens.h"
#include "encrypted_index/item_slices.h"
#include "encrypted_index/position_tree.h"
#include "encrypted_index/stored_layout.h"
#include "encrypted_index/token_cache.h"
#include "encrypted_index/writer_lease.h"
#include "encrypted_index/written_maps.h"

namespace nivora_encrypted_index {

using internal::backing_store::Keystore;

// What opening a stored index needs; its sizes come from its stored
// engine configuration. Filled by the Index API.
struct ExistingIndexConfig {
  std::string index_name;
  std::array<uint8_t, 32> index_key{};  // the application's index key
  // The six stores in BackingStoreType order; borrowed.
  Keystore* index_keystore = nullptr;
  Keystore* config_keystore = nullptr;
  Keystore* contents_keystore = nullptr;
  Keystore* vectors_keystore = nullptr;
  Keystore* metadata_keystore = nullptr;
  Keystore* id_keystore = nullptr;
  std::optional<int> cpu_threads;     // OpenMP thread count. Default: unset, meaning 1
  std::optional<uint8_t> gpu_config;  // GPUConfig flags. Default: unset, meaning 0
};

// What creating an index needs: the same fields, then the sizes.
struct NewIndexConfig : ExistingIndexConfig {
  int32_t tree_depth = 32;  // depth of the position trees, 1 .. 32. Default: 32
  int32_t vocab_size = 1;   // number of centroids, at least 1. Default: 1
  size_t payload_size = 0;  // plaintext bytes of one VECTORS row. Default: 0
  // Whether the constructor finishes the creation (Client::FinishCreation);
  // a creator that stores more before the index is whole (the Index API's
  // state) finishes it itself. Default: true
  bool finish_creation = true;
};

class Client {
 public:
  // Ends a creation: removes its marker, once everything the index needs
  // to open is stored. Throws std::runtime_error when another creation
  // took this one over as stopped meanwhile (the index is then gone).
  // Nothing for an index that was opened, or whose creation is finished.
  void FinishCreation();
  // A creation that fails after it stored its marker: the marker is stored
  // as stopped, so that the next creation of the name finishes it at once.
  void StopCreation() noexcept;
  // Run before every store write of a creation from its claim of the name
  // until it ends (a ScopedWriteFence of the creator): once its marker was
  // dated LookAgainAfter() ago (writer_lease.h, L2: its process was held
  // up), it is stored again first, which raises when another creation took this one
  // over meanwhile (RefreshCreationMarker): what that creation stored under
  // the name is never overwritten.
  void BeforeCreationWrite();
  // Creates a new index. Stores the engine configuration "<name>.nei" only
  // when no item of that name is stored, in one step of the config store
  // (Keystore::PushConfigItemIfAbsent), and otherwise throws
  // std::runtime_error "Index name <name> already exists" having stored
  // nothing: of several clients creating one name at once exactly one
  // succeeds. When the index keystore is the plain in-process store the
  // configuration is stored unchecked, replacing any. The counter map is
  // stored by the first update. A tree
  // depth outside 1 .. 32, a vocabulary size below 1 or a missing keystore
  // throws std::invalid_argument before anything else.
  Client(NewIndexConfig& config, nivora::Logger& logger);
  // Opens a stored index: reads and decrypts "<name>.nei" and the counter
  // map. Throws the config store's, the decryption's or the configuration
  // reader's exception when that item is missing, does not decrypt under
  // the key or is not a valid configuration; nothing is written by then.
  Client(ExistingIndexConfig& config, nivora::Logger& logger);
  // The same with the process-wide default logger, reset to level ERROR on
  // the console afterwards.
  explicit Client(NewIndexConfig& config);
  explicit Client(ExistingIndexConfig& config);
  // Wipes the keys, salts and seeds (the keys also when a constructor
  // throws). Does not store the counter map: a
  // stale compare-and-set could overwrite another client's counters.
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- Key schedule and stored configuration ---------------------------
  // Fills the six sub-keys: HMAC-SHA3-256 under the derivation key of the
  // index name, and of the name followed by ".vectors", ".metadata",
  // ".contents", ".centroid_metadata" and ".id". The derivation key is the
  // index key for an index stored without a store salt (an earlier
  // release's); else HMAC-SHA3-256 keyed by the 32-byte salt of the index
  // key, so that every creation of a name under one key has store ids and
  // sub-keys of its own.
  void DeriveKeys();
  // Whether "<name>.nei" is stored, sealed under the index key, with this
  // index's store salt: false once the index was deleted, or deleted and
  // created again under any key (a creation draws a salt of its own). The
  // config store's failure passes on.
  bool NameIsThisIndex();
  // The EngineConfigTable buffer of the current sizes, version and store
  // salt.
  std::vector<uint8_t> SerializeIndexConfig();
  // Reads the four sizes, the version and the store salt from a buffer
  // (once the salt is read, the store ids and the derivation key follow
  // it) and sets the vectors store's value size. Throws std::invalid_argument "Could not deserialize
  // index config: buffer is empty" and std::runtime_error "Could not
  // deserialize index config: buffer is invalid" (also for a tree depth
  // outside 1 .. 32), both logged at ERROR.
  void DeserializeIndexConfig(const std::vector<uint8_t>& blob);
  // Stores blob encrypted under the index key as config item `name`. An
  // empty blob throws std::invalid_argument "Data size must be a multiple
  // of the number of columns".
  void StoreConfig(const std::string& name, const std::vector<uint8_t>& blob);
  // Stores the engine configuration "<name>.nei" as the client has it now;
  // when a deletion marker of this index is stored, brings it to the name
  // just stored (BringMarkerToName).
  void StoreEngineConfig();
  // StoreConfig unless config item `name` exists (then nothing is stored
  // and the result is false), in one step of the config store.
  bool StoreConfigIfAbsent(const std::string& name, const std::vector<uint8_t>& blob);
  // The decrypted config item. Throws "Encrypted payload size too small",
  // "Decryption failed for 1 items", or the keystore's failure for a
  // missing item.
  std::vector<uint8_t> LoadConfig(const std::string& name);
  // StoreConfig / LoadConfig of "<index name>.nvs", the Index API's state.
  // The store returns the change stamp it advanced to (kState).
  ChangeStamp StoreIndexConfig(const std::vector<uint8_t>& blob);
  std::vector<uint8_t> LoadIndexConfig();
  // Changes the payload size: drops the vectors cache of the index when
  // the old size was not 0, sets the vectors value size to n + 28 and
  // stores the engine configuration. Nothing when n is the current size.
  void payload_size(size_t n);
  // Sets index_value_size to 8 and stores the engine configuration.
  void StoreIndexValueSizeToConfig(const size_t& index_value_size);
  // Removes every item of the index from the index, vectors, metadata and
  // id stores (and their caches), clears the token cache and zeroes the
  // counters in memory. Without full, sets the vectors value size and
  // stores the engine configuration again. With full, removes the whole
  // index in the steps of deletion_marker.h: its deletion marker, the change
  // record marked deleted (every write through any handle then fails), its
  // name ("<name>.nei", when sealed under this key), every generation the
  // record ever handed out, the external log, the item, contents and config
  // stores' rows, the record, and the marker last; throws
  // std::runtime_error "Failed to delete index config for <name>" when the
  // name survives. A full deletion stopped anywhere on the way (the process
  // killed) is finished by the next full DeleteIndex of a client of the
  // index, or by the creation of the name under any key.
  void DeleteIndex(bool full);
  // Whether the change record under this key says the index is being
  // deleted (a deletion under way, or one stopped on the way); false when
  // there is no record, or none that opens under the key.
  bool DeletionUnderWay();

  // ---- Writer leases (client_leases.cc; writer_lease.h) --------------------
  // An operation of the Index API that may store rows under the index's ids
  // (a write, a training) holds a lease from before its first read of the
  // change record until it ends (WriterLeaseScope): a deletion that
  // overtook it keeps its marker while the lease is live, and a creation of
  // the name waits for it. Nothing where the config store is MEMORY.
  // HoldLease stores a new lease of this client and says true; false when
  // it keeps none or holds one already (an operation within another, which
  // releases it). RenewLease stores it again when it was stored a while ago
  // (before each step or slice of a long operation); ReleaseLease removes
  // it (a failure logged at WARNING), then a deletion marker of the index
  // kept for the writers the deletion overtook, once nothing it names is
  // left (ReleaseKeptMarker).
  bool HoldLease();
  void RenewLease();
  void ReleaseLease() noexcept;
  // Run before every store write of an operation that holds the lease
  // (WriterLeaseScope's fence). Nothing while the lease was dated less than
  // LookAgainAfter() ago, by this client's clock (writer_lease.h, L2).
  // Once it was dated longer ago (the process was paused, or a store call
  // hung), others may soon take the index over: the lease is stored again,
  // then the index's record and name are read, and unless the index is
  // still this client's own (IndexStillOwn) the write is refused, with this
  // one and every later write of the operation: IndexDeleted "Index <name>
  // was deleted while this change was being written; the change was
  // undone." What the operation stored before went with the deletion,
  // whose removal came after this lease lapsed (or kept its marker for it
  // and left its rows to the next creation or deletion): its take-back
  // stores nothing (UndoChange).
  void BeforeStoreWrite();
  [[noreturn]] void ThrowFencedWrite() const;
  // Whether the stored record and name are still this index's: the record
  // is there, of this index's history and not marked deleted, and the name
  // holds this index's store salt. Store failures pass on.
  bool IndexStillOwn();

  // ---- Generations of the lists (client_generations.cc) -------------------
  // Training builds the lists of a new generation beside the current one and
  // makes them current with one compare-and-set of the change record, which
  // names the current generation (0 for an index that never had another)
  // and the one a training claimed (change_log.h states the protocol). A
  // crash at any point leaves one complete generation current; lists that
  // the record names no more are collected by the next training.
  static constexpr uint64_t kNoGeneration = nivora_encrypted_index::kNoGeneration;
  // The generation the lists of this client are read and written in.
  uint64_t generation() const { return generation_; }
  // Points the lists at generation g with the given payload and vocabulary
  // sizes, in memory only (nothing is stored), and forgets the counters and
  // tokens of the previous generation. Nothing when all three are as they are.
  void UseGeneration(uint64_t g, size_t payload_size, size_t vocab_size);
  // UseGeneration for a pending generation that a training fills: its
  // writes advance no change stamp until CommitGeneration.
  void BuildGeneration(uint64_t g, size_t payload_size, size_t vocab_size);
  // Reads the change record and uses its generation, keeping the sizes
  // (which the caller brings in line with that generation's state). Returns it.
  uint64_t FollowCurrentGeneration();
  // Stores blob as the state of this client's generation, advancing nothing
  // (a pending generation's state).
  void StoreGenerationState(const std::vector<uint8_t>& blob);
  // Claims a new generation for a training (a generation number never
  // handed out before), replacing an earlier claim, whose training can then
  // no longer commit; then collects the lists no record names. Returns it.
  // Throws IndexDeleted (change_tracker.h) when the index is gone.
  uint64_t ClaimGeneration();
  // Holds the other clients' writes back for a commit of g: from `expected`
  // (the stamp as stored), marks the record so that a write that has not
  // advanced yet waits for the commit and is then made again on g's lists.
  // False when the stamp moved. Throws IndexDeleted when the index is gone,
  // else std::runtime_error when g is no longer claimed (another training
  // took over). *stored (when not null) receives the stamp stored. A hold
  // that is not committed within
  // kCommitHoldSeconds may be broken by a waiting writer: g stays claimed,
  // and the commit from the held stamp returns false.
  static constexpr int kCommitHoldSeconds = ChangeTracker::kCommitHoldSeconds;
  bool HoldForCommit(uint64_t g, const ChangeStamp& expected, ChangeStamp* stored = nullptr);
  // Makes the claimed generation g current, when the stamp is still
  // `expected`, in one compare-and-set that also gives the stamp a new state
  // tag, and stores the engine configuration of this client (which must be
  // building g). False when the stamp moved (a write to take in first).
  // Throws as HoldForCommit when the index is gone or g is no longer
  // claimed. *stored (when not null) receives the stamp stored.
  bool CommitGeneration(uint64_t g, const ChangeStamp& expected, ChangeStamp* stored = nullptr);
  // After a failed training: withdraws the claim of g (unless another
  // replaced it) and removes g's lists and state (unless g became current).
  // Failures are logged, not thrown.
  void AbandonGeneration(uint64_t g) noexcept;
  // Removes the lists and state of every generation up to the highest ever
  // handed out that the record names neither current nor claimed, asking
  // the stores what they hold under each. Failures are logged, not thrown.
  void CollectGenerations() noexcept;

  // ---- Changes since a snapshot (client_retrieval.cc, client_ingest.cc) ---
  // For a training that reads the items of the current generation and then
  // reconciles its new lists with what other clients wrote meanwhile.
  // Per item (id hash), a digest of its payload row and metadata record as
  // last read; every write of an item stores new records, so a new digest.
  using ItemDigests = std::unordered_map<uint64_t, uint64_t>;
  // Reads every item of this client's generation from the stores themselves
  // (never a RAM cache) and returns, in the calling thread's batch (as
  // RetrieveAllEmbeddings), the ids, payload rows and metadata of those
  // whose digest is new or differs from `digests` (every item for empty
  // digests). An item counts once its ID record and payload row are both
  // stored. `removed` receives the id hashes of `digests` whose items are
  // gone; `digests` is brought up to what was read. With `only` (id hashes
  // and versions, as ItemsChangedSince names them), reads just those items,
  // each at the version current now (CurrentIdKeys), and reports only those
  // as removed.
  ItemBatch& RetrieveChangedItems(ItemDigests& digests, std::vector<uint64_t>& removed,
                                  const std::vector<uint64_t>* only = nullptr);
  // The id hashes of the items that the changes after `since` up to the
  // record read last (ReadChangeStamp) wrote or removed, each once; nullopt
  // when the log does not tell (it does not reach back that far, or a bulk
  // change is logged whole): the caller then reads every item again.
  std::optional<std::vector<uint64_t>> ItemsChangedSince(const ChangeStamp& since);
  // Removes the payload rows, tokens and location records of id_hashes from
  // this client's generation.
  void RemoveListEntries(const std::vector<uint64_t>& id_hashes);

  // ---- Counter map (CounterMap in counter_map.h holds it) -----------------
  // CounterMap::Load, Store and Update on this client's lists.
  void LoadMap();
  bool StoreMap();
  std::vector<uint32_t> UpdateMap(std::vector<uint32_t>& centroid_ids);
  // Sets the number of centroids to n: CounterMap::Resize, then regenerates
  // the salts and seeds. n = 0 throws std::invalid_argument before anything
  // changes.
  void ResizeVocabulary(size_t n);
  // Makes the salts and seeds cover centroids 0 .. vocab_size - 1 of this
  // client's generation (position_tree.h: with the generation and the
  // history mixed in for an index whose record says its lists are salted by
  // its history, else with the generation mixed in from the record's
  // mixed_from on).
  void GetSaltsAndSeeds();

  // ---- Ingest --------------------------------------------------------------
  // Upserts the batch's items, item i under centroid_ids[i]. Everything is
  // checked before anything is reserved or deleted (std::invalid_argument,
  // logged at ERROR): centroid ids against ids ("Mismatch between size of
  // centroid IDs and item IDs"), payload rows against ids when payload_size
  // is not 0 ("Mismatch between size of payload tokens and item IDs"), the
  // payload row width against payload_size ("Mismatch between payload row
  // size and payload size"), metadata and contents counts (empty or one per
  // item), item sizes, centroid ids below vocab_size (std::out_of_range);
  // the GPU upsert flag throws the CUDA-required std::runtime_error. Then,
  // with the state that stands after each step:
  //   1. positions by compare-and-set of the counter map: nothing visible;
  //      the positions stay used whatever follows
  //   2. per slice of 10,000 items, ReplaceItems: the slice's location
  //      records are read, a new version of each item is written (VECTORS,
  //      METADATA with an empty record for an item without metadata, ID,
  //      CONTENTS when the batch has contents, its INDEX token) under keys
  //      no reader is pointed to yet, then its location record is moved to
  //      it by compare-and-set on what was read (MoveSliceLocations): each
  //      item is its new version, whole, in one list, for every reader of
  //      the stores; a client whose caches the change is not logged in yet
  //      reads its earlier version, whole. Where another client changed
  //      an item's record meanwhile, this write replaces what is there now
  //      (it is the later one).
  //   3. the change is logged (AdvanceChangeStamp): acknowledged, and every
  //      client's caches catch up with it
  //   4. the versions replaced are removed (RemoveReplacedVersions)
  // When a store fails on a slice, its items are put back as they were,
  // and so are those of the slices written before it; the change is logged
  // (naming them) and the failure passes on. When step 3 finds the index
  // deleted, or the lists replaced by a training, every slice is put back
  // the same way (in the replaced lists only, for the latter). A put-back store failure is logged at
  // ERROR. A process killed after any step leaves each item whole: its
  // earlier version until its location record moved, the new one after.
  void AddItems(ItemBatch& batch, const std::vector<uint32_t>& centroid_ids);
  // Deletes the VECTORS, METADATA, ID and CONTENTS records of the ids and
  // their tokens, and marks their location records removed
  // (RemoveItemRecords); counters stay. Ids not stored are ignored.
  void RemoveItems(const std::vector<std::string>& ids);
  // Replaces every token of the index (and drops its counter map and
  // centroid metadata) by fresh tokens for the batch's items, positions from
  // 0; clears the token cache. The other stores are neither read nor
  // written. Checks as AddItems, before anything is deleted.
  void RebuildIndex(ItemBatch& batch, const std::vector<uint32_t>& centroid_ids);
  // Adds the batch's items to the lists only: positions, INDEX tokens, then
  // VECTORS rows (replacing); the METADATA, ID and CONTENTS stores are
  // neither read nor written. Training fills a new generation with it.
  // Checks as AddItems.
  void AddListEntries(ItemBatch& batch, const std::vector<uint32_t>& centroid_ids);
  // Stores blob i, encrypted, as the centroid metadata of field names[i],
  // replacing, as a plain item (the layout of indexes before the merge
  // below). Counts that differ throw std::invalid_argument.
  void AddCentroidMetadata(const std::vector<std::string>& names,
                           const std::vector<std::vector<uint8_t>>& blobs);
  // merge(field, stored) gives the new decrypted centroid metadata of
  // names[field] from the stored one (empty when none).
  using CentroidMetadataMerge =
      std::function<std::vector<uint8_t>(size_t field, const std::vector<uint8_t>& stored)>;
  // Merges into the stored centroid metadata of each field by
  // compare-and-set on the field's version: reads what the store holds,
  // merges, stores if the version is unchanged, else starts the field again
  // after a pause (up to 100 times, then std::runtime_error "Failed to update
  // centroid metadata in 100 retries."). A merge that changes nothing stores
  // nothing. Advances the change stamp. Exceptions of merge and of
  // decryption pass on.
  void MergeCentroidMetadata(const std::vector<std::string>& names,
                             const CentroidMetadataMerge& merge);

  // ---- Retrieval -----------------------------------------------------------
  // Loads the counter map and fills result with one row per stored position
  // of each requested centroid, in order (centroid i: rows
  // [off[i], off[i + 1])). Rows carry the unmasked id hash, the decrypted
  // payload (payload_size bytes, read in batches of 1000) and row_present:
  // see RetrieveNeighborsResult for absent and repeated rows. Where a
  // position holds no token, it reads the counter map again
  // (RetrieveNeighborsResult::tokens_gone). The GPU query
  // flag throws the CUDA-required std::runtime_error; stored rows of another
  // width than payload_size + 28 throw std::runtime_error.
  void RetrieveNeighbors(std::vector<uint32_t>& centroid_ids, RetrieveNeighborsResult& result);
  // RetrieveNeighbors without reading the payloads: result.payloads holds no
  // rows (payload_size columns), row_present reflects the INDEX entries only,
  // and result.read_payloads reads and decrypts the rows of any candidates
  // on demand (ReadPayloadRows), for as long as this Client lives and no
  // other call is made on it.
  void RetrieveCandidates(std::vector<uint32_t>& centroid_ids, RetrieveNeighborsResult& result);
  // One run of a query reads its candidates (RetrieveCandidates, once or
  // more, then their rows) between StartCandidateReads and
  // CandidateRecordsGone. The latter says whether a candidate whose token
  // was read had its VECTORS row or METADATA record gone when the run read
  // it, while the tokens read may lack its item's newer version: a position
  // the counter map counted held no token, or the map (read again here) has
  // moved on. A write that replaced the item stored its new token there,
  // then removed the version read: the run may miss a current item.
  void StartCandidateReads();
  bool CandidateRecordsGone() const;
  // out[i] = the id of id_hashes[i], "" when none is stored or the stored
  // id does not hash back to id_hashes[i]. No hashes: out is left alone.
  void RetrieveItemIDs(const std::vector<uint64_t>& id_hashes, std::vector<std::string>& out);
  // out[i] = the metadata text of id_hashes[i], "" when it has none.
  void RetrieveItemMetadata(const std::vector<uint64_t>& id_hashes, std::vector<std::string>& out);
  // Judges the metadata of id_hashes without handing out the texts judged
  // false: keep[i] = 1 when id_hashes[i]'s text ("" when it has none)
  // satisfies a judge, and kept[i] holds those texts ("" for the others).
  // The texts are read, decrypted and judged batch by batch on parallel
  // threads, as RetrieveItemMetadata reads them; make_judge runs once per
  // batch (on the batch's thread, so concurrently), its judge sees the
  // batch's texts in turn, each with its row (its index in id_hashes).
  // Errors as RetrieveItemMetadata's and the judges'.
  using MetadataJudgeFn = std::function<bool(std::string_view text, size_t row)>;
  std::vector<uint8_t> JudgeItemMetadata(const std::vector<uint64_t>& id_hashes,
                                         const std::function<MetadataJudgeFn()>& make_judge,
                                         std::vector<std::string>& kept);
  // keep[i] = 1 when ids[i], read back under version key versions[i] (a
  // query's result), is its item's current version: the one its location
  // record names (versions[i] is the id hash itself for an item without
  // one). A token can lead to another version for a while (a write under
  // way, or one killed part-way), which no reader must take for the item.
  // An empty id is not kept.
  std::vector<uint8_t> CurrentOf(const std::vector<std::string>& ids,
                                 const std::vector<uint64_t>& versions);
  // Reads keep invariants V4 and V5 of change_log.h (ReadWholeItems,
  // CacheVersionsNamed).
  // The stored items among ids, in request order, with the fields asked for
  // (empty fields: all). An item is returned when any store asked for holds
  // a record of it, whatever the record's plaintext (an all-zero vector, an
  // empty metadata text).
  std::vector<RetrievedItem> RetrieveItems(const std::vector<std::string>& ids,
                                           const std::vector<nivora::ItemFields>& fields);
  // The decrypted centroid metadata of each field name, read from the store
  // itself (never a RAM cache); empty when none.
  std::vector<std::vector<uint8_t>> RetrieveCentroidMetadata(const std::vector<std::string>& names);
  // Every item of the ID store: ids, payload rows (bytes) and metadata, in
  // the store's key order, in a batch owned by the calling thread and valid
  // until its next call there (which first wipes it).
  ItemBatch& RetrieveAllEmbeddings();
  // Wipes and empties the calling thread's RetrieveAllEmbeddings batch.
  static void ReleaseAllEmbeddings();

  // ---- RAM caches of the stores ------------------------------------------
  // Attaches the process-wide caches to the index, vectors and id stores,
  // and to the metadata store with include_metadata.
  void EnableCaches(bool include_metadata);
  // Brings the caches of the index's stores up to the stored change stamp
  // (ReadChangeStamp, SyncCaches).
  void EagerLoadCaches();
  // Opening an index, after the caches were brought up to the record
  // (EagerLoadCaches): refills the caches from the stores (RefillCaches)
  // when the stored counter map is at a version the cached one is not, or
  // a position handed out since `cached_before` (the cached counters before
  // the catch-up, nullopt when the caches held none of the lists) holds a
  // token in the store that the INDEX cache lacks. Either is a write under
  // way, or a write killed after its items became current and before it
  // was logged, which no log entry will ever name: without this, caches
  // that were current before the kill would keep its items' earlier
  // versions (whole) until their next refill. A delete killed so, and
  // followed by a logged write before the index is opened again, leaves
  // neither trace: the caches keep its items until a refill.
  void CatchUpUnloggedWrites(const std::optional<std::vector<uint32_t>>& cached_before);
  // The counters the RAM cache holds of this client's lists (adopted as
  // this client's); nullopt when it holds none.
  std::optional<std::vector<uint32_t>> CachedCounters();
  // Whether a position between the two counter maps holds a token in the
  // store that the INDEX cache does not hold alike.
  bool TokensBeyondTheCache(const std::vector<uint32_t>& cached,
                            const std::vector<uint32_t>& stored);
  // The token keys (and value pads) of the positions between the two
  // counter maps, list by list.
  struct PositionTokens {
    std::vector<uint64_t> keys;
    internal::cryptography::SecretVector<uint64_t> pads;
  };
  PositionTokens TokensOfNewPositions(const std::vector<uint32_t>& old_counters,
                                      const std::vector<uint32_t>& new_counters);
  // Tokens found at positions a catch-up counts, with the versions they
  // name and whether the current version of each one's item is to be
  // copied (one each, in the same order).
  struct UnloggedTokens {
    PositionTokens positions;
    std::vector<uint64_t> versions;
    std::vector<uint8_t> copy;
  };
  // Before the cached counter map is brought from `cached` up to `stored`
  // after a patch (or a refill): copies into the INDEX cache the tokens at
  // the positions between the two maps that the cache lacks (the patch
  // copied those its entries name; the others are of a write not logged
  // yet, or killed before it was; after a refill, which may have copied a
  // token before its write made the item current, all of them) and at
  // the positions looked for again (unfound_), adding them with the
  // versions they name to `found`. Once the cached map counts a position,
  // no later catch-up or opening looks at it again unless it is in
  // unfound_: a write killed after making its items current would stay
  // unseen for good. Positions the store holds no token at yet go to
  // unfound_.
  void CopyUnloggedTokens(const internal::backing_store::VersionedMap& cached,
                          const internal::backing_store::VersionedMap& stored, bool refilled,
                          UnloggedTokens& found);
  // Copies into the caches the current version of the item of each version
  // found to be copied (its location record, records and token,
  // CopyCurrentVersions), the item known by the version's ID record in the
  // store. The positions of versions found that the caches do not hold
  // current then (their writes have not made them current yet, or never
  // will: killed, or taken back) go to unfound_.
  void CacheItemsOfVersions(const UnloggedTokens& found);
  // The item (id hash) of each version, by its ID record in the store; 0
  // where it has none (its write took it back) or it is not of that item.
  std::vector<uint64_t> ItemsOfVersions(const std::vector<uint64_t>& versions);
  // Reads the tokens the store holds at `tokens` into `found` (copy[i]:
  // whether the current version of token i's item is to be copied), the
  // positions that hold none yet into `unfound`; returns the rows read.
  nivora::Array2D<unsigned char> StoredTokensAt(const PositionTokens& tokens,
                                                const std::vector<uint8_t>& copy,
                                                UnloggedTokens& found, PositionTokens& unfound);
  // Positions handed out to other writes that the cached counter map counts
  // before this client found their tokens, or found them of versions not
  // current yet: a write's tokens are stored after its positions are
  // handed out, it makes its items current after that, and it may be
  // killed after making its items current and before logging them. Kept
  // in unfound_ (of the lists unfound_list_, at most kMaxUnfound, the
  // oldest given up first)
  // until a catch-up finds their tokens (CopyUnloggedTokens); a refill
  // drops them (it reads every item) and notes those it counts anew.
  void NoteUnfound(const PositionTokens& tokens);
  // Appends unfound_ (when of this client's lists) to `tokens`, and empties it.
  void TakeUnfound(PositionTokens& tokens);
  // After UpdateMap stored its map: the positions between the cached
  // counters as they were before (cached_before) and the store's it counted
  // on from, other writes', which the cached map counts now: the items
  // their stored tokens name are copied in at their current versions
  // (StoredTokensAt, CacheItemsOfVersions); positions without a token yet,
  // and those whose version is not current, go to unfound_.
  void NotePassedPositions(const std::vector<uint32_t>& cached_before);
  // Drops this index's RAM caches of items (INDEX, VECTORS, ID, METADATA):
  // the next operation fills them again. Failures are logged.
  void DropItemCaches() noexcept;
  static constexpr size_t kMaxUnfound = 4096;
  // After a catch-up of the caches (ChangeTracker::SyncCaches, whose patch
  // of the INDEX cache reread the keys of `items`: id hashes and versions
  // the logged changes name; or a refill, which reread every item), makes
  // the caches hold one whole version of each of those items:
  // - where the caches lack a record of the version an item's cached
  //   location record names (a write that made its version current after
  //   a logged one did and is not logged yet, or a write that replaced the
  //   version and removed it between the catch-up's copies of two stores),
  //   or the token that record names (for an item the patch reread: a
  //   write killed before it was logged, whose position an earlier
  //   catch-up counted before the write stored its token; after a refill:
  //   a token stored after the refill listed the keys, at a position its
  //   counter map counted, by a write that made its item current before
  //   the refill read the item's location record), copies in the
  //   version the store's record names now, with its token and that record
  //   (CopyCurrentVersions);
  // - drops the copies of versions of patched items that no record names: a
  //   writer removes the versions it replaced once logged, and a patch
  //   between the two read them still stored.
  void CacheVersionsNamed(const std::vector<uint64_t>& items);
  // The keys of the location records the INDEX cache holds.
  std::vector<uint64_t> CachedLocationKeys(Keystore& cache);
  // CacheVersionsNamed's work on the cached location records under `keys`
  // (of id_hashes, 0 where not known). With `tokens`, a version is whole
  // only with its token in the INDEX cache too.
  void CacheWholeVersions(const std::vector<uint64_t>& keys,
                          const std::vector<uint64_t>& id_hashes, bool tokens = false);
  // Per version, whether every attached cache holds its record.
  std::vector<uint8_t> CachedWhole(const std::vector<uint64_t>& versions);
  // Per live location record (sealed, of id_hashes, one each), whether the
  // INDEX cache holds the token it names (one of a centroid outside the
  // vocabulary names none, and counts as held).
  std::vector<uint8_t> CachedTokens(const std::vector<uint64_t>& id_hashes,
                                    const std::vector<std::vector<uint8_t>>& records);
  // For the location records under `keys` (the cache holding `cached`):
  // reads each from the store, copies the records of the version it names
  // into the caches, reads it again, and where the two agree copies its
  // token and puts it into the INDEX cache (unless a write of this process
  // changed the cached one since); the others go round again. After
  // kCopyRounds the INDEX copy is dropped (reads then go to the store).
  void CopyCurrentVersions(std::vector<uint64_t> keys, std::vector<uint64_t> id_hashes,
                           std::vector<std::vector<uint8_t>> cached);
  // After a change was taken back (UndoChange): the undo put back, through
  // the caches, the location records the change had read, which may name a
  // version they never held (another client's write, killed before it was
  // logged). Copies into the caches the version each of `items` (id hashes;
  // versions among them name no record and are skipped) is current in now,
  // whole (CopyCurrentVersions). A change naming more than
  // ChangeLog::kMaxEntryKeys items (an entry holds no more), or a copy that
  // fails, drops the index's caches instead: the next operation refills
  // them.
  // Failures are logged, not thrown.
  void RecacheAfterUndo(const std::vector<uint64_t>& items) noexcept;
  // Copies the stored records of `versions` into the VECTORS, ID and
  // METADATA caches.
  void CopyToCaches(const std::vector<uint64_t>& versions);
  // Removes the records of `versions` from the VECTORS, ID and METADATA
  // caches (not from the stores).
  void DropFromCaches(const std::vector<uint64_t>& versions);
  // Brings the RAM caches up to the stored counter map when another process
  // stored a newer one: fetches only the tokens, rows, ids and metadata of
  // the positions added since. False when there is no index cache, it is up
  // to date, or nothing is stored.
  bool RefreshCaches();
  // Copies into the index cache the stored token entries of the positions
  // between the two counter maps and returns the id hashes they hold (only
  // positions that have an entry). Centroids at or past vocab_size are
  // skipped with a WARNING.
  std::vector<uint64_t> RefreshIndexCacheIncremental(const std::vector<uint32_t>& old_counters,
                                                     const std::vector<uint32_t>& new_counters);
  // Drops the vectors cache of the index (nothing without one).
  void ClearVectorsCache();

  // Derives the query tokens of every non-empty list of the stored counter
  // map into the token cache, so that the first queries find them there.
  void WarmTokenCache();

  // ---- Change record (change_log.h) -------------------------------------
  // The stamp as stored now, read from the store itself (one read); the
  // record read is kept for SyncCaches and ItemsChangedSince. No record
  // gives version 0 and zero tags. A record that does not decrypt under the
  // index key throws std::runtime_error.
  ChangeStamp ReadChangeStamp();
  // Whether the index this client opened is gone by `stamp` (read from the
  // store): being deleted, deleted, or deleted and created anew under its
  // name (ChangeTracker::Deleted).
  bool IndexGone(const ChangeStamp& stamp);
  // Whether `stamp` (read from the store) names no record while a deletion
  // marker of this index is stored: a deletion, or a creation that took a
  // stopped one over, removed the record (deletion_marker.h, D4), and the
  // index is gone though its name may still be there. Also whenever an
  // index with a store salt has no record: its creation stores the record
  // before it returns, so the name is of one that stopped before.
  bool RecordRemovedByDeletion(const ChangeStamp& stamp);
  // Whether the marker slot holds the creation marker of this very index:
  // its creation has not ended (or stopped before it ended, and the next
  // creation of the name removes it), so the index is not there to open.
  bool CreationUnfinished();
  // Logs this client's change: reads the record and stores the next one
  // with the entry of what the change wrote (its kind kState also gives a
  // new state tag), retrying a refused compare-and-set up to 100 times.
  // While a training holds writes back for its commit, waits for that
  // commit (then throws ListsReplaced) or for at most kCommitHoldSeconds
  // (then breaks the hold). When the record names another generation than
  // the one written into, advances all the same and throws ListsReplaced.
  // When the index was deleted, or 100 compare-and-sets were refused, takes
  // back what the change wrote (UndoChange) and throws IndexDeleted
  // "Index <name> was deleted while this change was being written; the
  // change was undone." or std::runtime_error "Failed to advance the change stamp in 100
  // retries.", saying instead what may be left when the undo failed
  // (ChangeTracker::Advance). Returns the stamp stored. On success the
  // caches this client is attached to and that were current before are
  // marked current at the new stamp.
  ChangeStamp AdvanceChangeStamp(ChangeKind kind);
  // Brings every attached cache of the index whose copy is not marked with
  // `stamp` (read from the store before the call) up to it: rereads the
  // keys that the logged changes since its mark name, or refills it in
  // full when the log does not tell. Afterwards the caches hold every write
  // whose operation advanced the stamp to `stamp` or before, and the items
  // of every write whose tokens sit at positions the cached counter map
  // was brought past (CopyUnloggedTokens), as current in the stores.
  void SyncCaches(const ChangeStamp& stamp);
  // What brings the cached counter map up to a stored one (ChangeTracker).
  // After a patch it first copies the tokens the patch did not
  // (CopyUnloggedTokens), adding them to `unlogged`.
  // After a refill, which listed and read the items after it read that
  // map, it brings the cached map on to the store's as read then, in the
  // same way from the map the cache held before the refill.
  ChangeTracker::CatchUpMap CatchUpCachedCounters(UnloggedTokens& unlogged);

  // The engine's query-token cache (statistics).
  const internal::encrypted_index::cpu::EncryptedTokenCache& token_cache() const {
    return *token_cache_;
  }

  // ---- Accessors -----------------------------------------------------------
  int tree_depth() const { return static_cast<int>(tree_depth_); }
  int vocab_size() const { return static_cast<int>(vocab_size_); }
  size_t payload_size() const { return payload_size_; }
  int cpu_threads() const { return static_cast<int>(cpu_threads_); }
  bool gpu_accelerated() const { return gpu_config_ != 0; }
  std::string index_name() const { return index_name_; }
  size_t index_value_size() const { return index_value_size_; }
  const std::vector<uint32_t>& get_counter_map() const { return counters_->counters(); }
  std::string version() const { return version_; }
  // Loads the counter map and returns the sum of its counters: every
  // position ever handed out, deleted and re-upserted items included.
  size_t num_vectors();

  // ---- Query results by version (client_currency.cc) ----------------------
  // What a query needs of its winners, read whole: per version key
  // versions[i] (a token's), ids[i] is the id of its item and metadata[i]
  // (with_metadata) its metadata text, both "" (wiped) unless versions[i]
  // is its item's current version. Steps, per batch of versions on parallel
  // threads: the ID records (and METADATA records) under the versions are
  // read, then the items' location records (read as CurrentVersions does);
  // a version they name was current after its records were read, and a
  // version's records are never rewritten, so the texts kept are all of
  // it. An ID record counts only when its id hashes back to the version's
  // item (IsVersionOf). Decryption failures throw std::runtime_error.
  // named[i] says where a version not current leaves its item: the version
  // its location record names (another one), kVersionUnknown when its ID
  // record is gone (its item unknown: replaced and removed, or taken back),
  // else versions[i] itself (current, removed, or of no item).
  static constexpr uint64_t kVersionUnknown = ~uint64_t{0};
  struct VersionRecords {
    std::vector<std::string> ids;
    std::vector<std::string> metadata;  // empty without with_metadata
    std::vector<uint64_t> named;
  };
  VersionRecords ReadCurrentRecords(const std::vector<uint64_t>& versions, bool with_metadata);
  // ---- end of query results by version ------------------------------------

 private:
  // The scope every public operation opens: its parallel regions run on
  // cpu_threads threads, on whatever thread it was called.
  nivora::ScopedThreadCount ThreadScope() const { return nivora::ScopedThreadCount(cpu_threads_); }
  // The fields both configs share, and the steps of construction common to
  // both constructors that come before the stores are touched.
  void CopyConfig(const ExistingIndexConfig& config, nivora::Logger& logger);
  void ComputeIndexId();
  // Keystore::SetValueSize on the vectors store: payload_size_ + 28.
  void SetVectorsValueSize();
  // blob encrypted as config item `item` is (SealingKeyOf) as one record;
  // an empty blob throws std::invalid_argument "Data size must be a
  // multiple of the number of columns".
  nivora::Array2D<unsigned char> SealConfig(const std::string& item,
                                            const std::vector<uint8_t>& blob) const;
  // The key config item `item` is sealed under: the index key for the name
  // "<name>.nei" (opened before the salt is known), the derivation key for
  // the state items, so that a handle of another creation of the name
  // under this key finds them not its own.
  const internal::cryptography::Key& SealingKeyOf(const std::string& item) const;
  // The store salt of the stored "<name>.nei": nullopt when it is absent or
  // not sealed under the index key, empty for an index of an earlier
  // release.
  std::optional<std::vector<uint8_t>> StoredNameSalt();
  // Config item `name` opened: nullopt when it is absent or sealed under
  // another key. The caller wipes it.
  std::optional<std::vector<uint8_t>> OpenedConfigItem(const std::string& name);
  // Stores the sealed `record` as config item `name` over this index's own
  // item as read now, or where none is, in one conditional step, again
  // while other clients of the index store it meanwhile. Throws
  // IndexDeleted (deleted or replaced) when the item is another index's.
  void StoreOwnConfigItem(const std::string& name, const nivora::Array2D<unsigned char>& record);
  // Config item `name` as stored; nullopt when absent.
  std::optional<nivora::Array2D<unsigned char>> StoredConfigRecord(const std::string& name);
  // Removes config item `name` as read now (a conditional removal: one
  // stored since stays); with !own, only when it is not sealed under this
  // index's keys (another index's, which a marker names).
  void DeleteConfigItemAsRead(const std::string& name, bool own);
  // The same while it is this index's own (OwnConfigItemExists), for a
  // removal of just those bytes.
  std::optional<nivora::Array2D<unsigned char>> OwnConfigRecord(const std::string& name);
  std::string EngineConfigName() const;
  // The config item holding the index state of generation g.
  std::string StateItemName(uint64_t g) const;
  // The id the INDEX and VECTORS stores keep generation g's lists under:
  // the index id for generation 0; else derived under a key of the index's
  // own, so that no index name leads to it (generations below
  // the record's legacy_below keep the ids earlier releases derived).
  uint64_t ListIdOf(uint64_t g) const;
  // Removes the lists of generation g and its state item (of generation 0
  // too), where the stores hold any; halfway_point names the test point
  // between the two stores' removals.
  void DeleteGeneration(uint64_t g, const char* halfway_point = nullptr);
  // Removes the INDEX and VECTORS rows of the lists under `id`; under the
  // index id itself (generation 0) every INDEX row but the change record.
  void DeleteLists(uint64_t id, uint64_t index_id, const char* halfway_point = nullptr);
  // Removes every item of this client's lists and of the item stores (not
  // the contents) and zeroes the counters in memory.
  void ClearItems();
  // DeleteIndex(true)'s work, in the steps of deletion_marker.h: stores
  // the marker, then RemoveWhole; a failure on the way stores the marker
  // as stopped (the next creation takes over at once) and passes on. A
  // deletion that returned leaves its marker, as stopped, only when rows
  // came back under its ids since it removed them (writes it overtook):
  // the next creation of the name under any key removes both.
  void DeleteWhole();
  // Step 1 of a deletion: stores `marker` (stamped now) in the marker slot
  // of the name in place of what is there, after finishing a stopped
  // marker of another index (FinishOtherStoppedDeletion). Throws
  // std::runtime_error while a creation of the name runs (its marker is
  // not stopped), or when other clients keep changing the slot.
  void TakeMarkerSlot(internal::encrypted_index::DeletionMarker& marker);
  // Before a deletion of the index the name holds stores its marker: a
  // stopped marker of other indexes of the name (a deletion under another
  // key, a creation that stopped, and what they took over) is finished
  // first, their rows and the state items of their generations sealed
  // under another key removed, since it is all that names them.
  void FinishOtherStoppedDeletion(const internal::encrypted_index::DeletionMarker& other);
  void RemoveWhole(internal::encrypted_index::DeletionMarker& marker, bool marked_deletion);
  // What a deletion of this index stores as its marker, for generations
  // 0 .. highest (deletion_marker.h).
  internal::encrypted_index::DeletionMarker MarkerOfThisIndex(uint64_t highest);
  // The name of this index's deletion marker.
  std::string DeletionMarkerName() const;
  // Stores the marker, stamped with the time now (running), or with 0 as
  // of a deletion that stopped, in place of the marker this deletion
  // stored last, or of one of the same index stored since; false (nothing
  // stored) when the slot holds another's (a creation took it over).
  bool StoreDeletionMarker(internal::encrypted_index::DeletionMarker& marker, bool running = true);
  // Removes the stored marker of this name when it is a deletion marker of
  // the same index as `marker`, not one another index of the name stored.
  void RemoveDeletionMarker(const internal::encrypted_index::DeletionMarker& marker);
  // The stored marker of this name, when one is stored (of this index or
  // of another under the name, a deletion's or a creation's).
  std::optional<internal::encrypted_index::DeletionMarker> ReadDeletionMarker();
  // The same with the bytes it was read from, for a conditional store over
  // it (ReplaceMarker).
  struct StoredMarker {
    internal::encrypted_index::DeletionMarker marker;
    std::vector<uint8_t> bytes;
  };
  std::optional<StoredMarker> ReadStoredMarker();
  // In one step of the config store: stores `to` as the marker while the
  // slot holds exactly `from` (empty: nothing), or removes it (`to`
  // empty). False when it holds anything else.
  bool ReplaceMarker(const std::vector<uint8_t>& from, const std::vector<uint8_t>& to);
  // The digest of the stored engine configuration of this name (of any
  // key); 0 when none is stored.
  uint64_t NameDigest();
  // Removes the engine configuration of this name when it is the one the
  // marker names, or the one the stored marker of the same index names
  // (which `marker` then takes on).
  void DeleteMarkedName(internal::encrypted_index::DeletionMarker& marker);
  // Makes `marker` name generations 0 .. highest and the name as stored
  // now, storing it (with `store`) each time it changes, until a read of
  // the name after the store finds it as stored.
  void AgreeMarker(internal::encrypted_index::DeletionMarker& marker, uint64_t highest,
                   bool store);
  // After this client stored the name (its digest `digest`): a stored
  // deletion marker of this index that names another is brought to it
  // (its time kept), unless the name was stored anew meanwhile.
  void BringMarkerToName(uint64_t digest);
  // Removes every row the marker names, going on only while go_on() says
  // so before each step: each generation's lists (with state_items, its
  // state item too, whatever key sealed it), the external log, the item
  // stores' and config store's rows, the change record last.
  // True when it went through to the end.
  bool RemoveMarkedRows(const internal::encrypted_index::DeletionMarker& marker, bool state_items,
                        const std::function<bool()>& go_on);
  // Whether any row the marker names is in the stores (lists and state
  // items of its generations, items, config rows, log, change record).
  bool MarkedRowsLeft(const internal::encrypted_index::DeletionMarker& marker);
  // After a write or training of this client found its index deleted and
  // took itself back: removes a marker the deletion kept for the writes it
  // overtook, once nothing it names is left and no other writer's lease is
  // live (deletion_marker.h). Under a lease, ReleaseLease does, once the
  // lease is removed: the deletion's look after it stored the marker finds
  // the one or the other.
  void ReleaseKeptMarker() noexcept;
  void ReleaseKeptMarkerAfterLease() noexcept;
  // The time of the newest live lease of another writer under index id
  // `index_id` (not this client's own); nullopt when none is live (or
  // leases are not kept). Removes the expired leases of the name it finds:
  // their writers have stopped.
  std::optional<uint64_t> NewestLiveLease(uint64_t index_id);

  // Removes the leases of the name under `index_id` (when given) and every
  // one that has expired.
  void RemoveLeases(std::optional<uint64_t> index_id);
  // Whether this client keeps leases and deletion markers: not where the
  // config store is the plain in-process one.
  bool KeepsLeases() const;
  // Whether the INDEX store holds no change record under this index's ids,
  // or one marked deleted (no index a creation started).
  bool NothingLiveUnderTheseIds();
  // std::runtime_error "Index name <name> is being deleted by another
  // client; ...", logged at ERROR.
  [[noreturn]] void ThrowBeingDeleted() const;
  // The deletion of an index by an earlier release's steps (no marker):
  // marks the record deleted, removes every generation up to the highest
  // handed out, the external log, the item stores' rows, then the record.
  // Returns that highest.
  uint64_t RemoveStoredIndex();
  // A creation's first step in taking over a stopped deletion: from here on
  // every write through a handle of the deleted index fails (its record is
  // marked deleted, or, under another key, removed).
  void EndMarkedHistory(const internal::encrypted_index::DeletionMarker& marker);
  // Whether config item `name` exists sealed under this index's key (one
  // of another key belongs to another index of the name), and for the name
  // "<name>.nei", with this index's store salt; the deletion of one that
  // does.
  bool OwnConfigItemExists(const std::string& name);
  void DeleteOwnConfigItem(const std::string& name);
  // After a training claimed generation g: a deletion marker of this index
  // stored meanwhile names g's lists too (its deletion may have stopped
  // before it marked the record, and its marker then names only the
  // generations before); throws IndexDeleted when a creation took that
  // deletion over.
  void BringMarkerToGeneration(uint64_t g);
  // A creation's claim of the name, in the creation steps of
  // deletion_marker.h: stores this creation's marker in the marker slot
  // (naming what it takes over: a stopped deletion, a deletion whose name
  // is gone, a creation that stopped), finishes what it took over, then
  // stores the engine configuration. Throws std::runtime_error "Index name
  // <name> already exists" when another index holds the name or another
  // creation of it runs, and "... is being deleted ..." while a deletion
  // holds the name or a writer of a deleted index may still store. Also
  // removes what a deletion by an earlier release left under the ids of
  // the name alone. Returns the highest generation any removed index had
  // handed out (0 for none).
  uint64_t ClaimName();
  // ClaimName's first step: stores this creation's marker in the slot in
  // place of what it takes over (`taken`: every marker within the one
  // found), or throws as ClaimName does.
  void TakeOverSlot(uint64_t digest, std::vector<internal::encrypted_index::DeletionMarker>& taken);
  [[noreturn]] void ThrowNameExists() const;
  // Removes the stored name "<name>.nei" while it is the configuration of
  // digest `digest`, in one conditional step; true when it did.
  bool DeleteNameIfDigest(uint64_t digest);
  // Finishes what `marker` names (not inherited ones): ends its history,
  // removes its name when the name is still the one it names, its rows,
  // the state items of its generations and its leases. Returns its
  // highest generation.
  uint64_t FinishMarked(const internal::encrypted_index::DeletionMarker& marker);
  // This creation's marker: its own ids and name (`digest`), what it takes
  // over, dated `date`.
  internal::encrypted_index::DeletionMarker CreationMarker(
      uint64_t digest, std::vector<internal::encrypted_index::DeletionMarker> taken,
      const internal::encrypted_index::LeaseDate& date) const;
  // Stores this creation's marker again (dated now) once it is RenewAfter()
  // old (writer_lease.h, L2), and always with `now`; throws
  // std::runtime_error when the slot no longer holds it (another creation
  // took this one over as stopped).
  void RefreshCreationMarker(bool now = false);
  // Stores the name (the sealed bytes whose digest this creation's marker
  // names) where none is; a name of a creation it took over that is there
  // (stored late) goes first. False when another index holds the name.
  bool ClaimStoredName(const nivora::Array2D<unsigned char>& sealed,
                       const std::vector<internal::encrypted_index::DeletionMarker>& taken);
  // A creation that finds its marker replaced (taken over as stopped)
  // removes what it stored of its own: its name, as it stored it, and the
  // rows under its ids. Never throws.
  void LetGoOfTakenOverCreation(const internal::encrypted_index::DeletionMarker& mine) noexcept;
  // The index and log ids of this client's store salt.
  std::pair<uint64_t, uint64_t> SaltedIds() const;
  // Stored config item `item` opened (LoadConfig's work).
  std::vector<uint8_t> OpenConfig(const std::string& item,
                                  const nivora::Array2D<unsigned char>& record) const;
  // CollectGenerations' work; halfway_point as for DeleteGeneration.
  void Collect(const char* halfway_point) noexcept;
  // The stored centroid metadata of some fields: per field its map and
  // version keys, its record (empty when none) and its version.
  struct StoredCentroidMetadata {
    std::vector<uint64_t> map_keys;
    std::vector<uint64_t> version_keys;
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint64_t> versions;
  };
  StoredCentroidMetadata ReadCentroidMetadata(const std::vector<std::string>& names);
  // The map and version keys of the fields' summaries (into stored).
  void CentroidMetadataKeys(const std::vector<std::string>& names,
                            StoredCentroidMetadata& stored) const;
  // MergeCentroidMetadata's compare-and-set loop for one field.
  void MergeOneField(const std::string& name, size_t field, const CentroidMetadataMerge& merge);
  // Takes back what the change being written stored (slice_writes_,
  // removal_, written_), where the stores still hold it as this change
  // stored it: the change met a deleted index, or could not be logged. What
  // another client stored since under the same keys (in an index created
  // anew under the name, say) stays. Failures are logged; false when the
  // undo failed (once undone, nothing of it is left to take back), or when
  // another client's write replaced records it had stored (undo_overtaken_:
  // that write's undo would put them back, so the call may stand). Then
  // brings this client's caches of `items` (what the change's entry names:
  // id hashes and versions) to the stores (RecacheAfterUndo).
  bool UndoChange(const std::vector<uint64_t>& items) noexcept;
  // Removes what the change stored in the lists of this client's generation
  // (a training replaced them; the write is made again on the new ones).
  // The versions it made current there keep their other records (METADATA,
  // ID, CONTENTS) until the write made again is logged: the training may
  // have taken one in, for the write made again to replace (retried_
  // keeps them; RemoveReplacedVersions removes those no record names).
  // Failures are logged.
  void UndoListWrites() noexcept;
  // The work of both: every slice of the change and its first maps, or
  // only what lies in this client's lists. Store failures pass on.
  void UndoWrites(bool lists_only);
  // The delete's marks at `moved_on` (indices into removal_), replaced
  // since by another client: what they replaced to handed_over_.
  void HandOverRemoval(const std::vector<size_t>& moved_on);
  // AdvanceChangeStamp after an operation failed part-way: failures are
  // logged, not thrown, so the operation's own exception passes on. Says
  // whether the change was logged, or a training has replaced the lists the
  // write went into. A deletion of the index is thrown (IndexDeleted): the
  // operation failed on what the deletion removed, which its own error
  // would not tell.
  enum class AfterFailure { kLogged, kListsReplaced, kNotLogged };
  AfterFailure AdvanceChangeStampAfterFailure(ChangeKind kind);
  // StampedWrite's way out when write threw `failure`: takes back all the
  // change stored (the slices an upsert wrote whole before a later one
  // failed too), so that the call leaves its items as before, then logs
  // the change all the same (its entry names the keys: a reader that
  // copied a version never logged reads them again). Throws ListsReplaced
  // or IndexDeleted as AdvanceChangeStampAfterFailure says, else `failure`,
  // or ChangeTracker::NotUndone of it when the undo failed.
  [[noreturn]] void TakeBackFailedWrite(ChangeKind kind, std::exception_ptr failure);
  // Removes handed_over_ (failures logged at WARNING: named by no record).
  void RemoveHandedOver() noexcept;
  // Runs write, then advances the stamp by kind with the change's log entry
  // (logged: the write names its keys); when write throws, takes the
  // change back whole, advances the stamp as far as it can and rethrows, or
  // throws ListsReplaced when a training replaced the lists meanwhile (a
  // write into lists being removed fails for that reason: it is to be made
  // again on the new ones), or IndexDeleted when the index was deleted
  // meanwhile (TakeBackFailedWrite).
  // Returns AdvanceChangeStamp's stamp. settle (when given; it logs its
  // own failures) runs once the change is logged and stands: it removes
  // what the logged writes replaced.
  // While a training builds a pending generation, its writes go into lists
  // no one reads yet: they advance nothing.
  template <typename Write>
  ChangeStamp StampedWrite(ChangeKind kind, const Write& write, bool logged = false,
                           const std::function<void()>& settle = nullptr) {
    if (building_) {
      write();
      if (settle) settle();
      return ChangeStamp{};
    }
    // Where a writer that read the record may find it moved by another
    // client (a training, a deletion) by the time it writes.
    nivora::internal::ReachTestPoint("change-writing");
    tracker_->Begin(logged);
    slice_writes_.clear();
    removal_ = LocationMove{};
    handed_over_ = {};
    undo_overtaken_ = false;
    deleted_before_ = deleted_.mark();
    written_.Clear();
    try {
      write();
    } catch (...) {
      TakeBackFailedWrite(kind, std::current_exception());
    }
    // Written, not yet logged: what a deletion or training meanwhile meets.
    nivora::internal::ReachTestPoint("change-written");
    const ChangeStamp stamp = AdvanceChangeStamp(kind);
    if (settle) settle();
    return stamp;
  }

  // Ingest steps (client_ingest.cc).
  // Every check of AddItems that needs no store; the payload width only
  // when the payload is to be written.
  void ValidateInputSizes(const ItemBatch& batch, const std::vector<uint32_t>& centroid_ids,
                          bool check_payload_width = true);
  internal::encrypted_index::EncryptedTokens DispatchIngestCentroids(
      const std::vector<uint64_t>& id_hashes, const std::vector<uint32_t>& centroid_ids,
      const std::vector<uint32_t>& positions);
  // One slice of an upsert (client_ingest.cc): its sealed records, and what
  // the stores held for its items before.
  struct SliceRecords;
  struct EarlierVersions;
  // The items' location records and current versions, from the stores.
  EarlierVersions ReadEarlierVersions(const std::vector<uint64_t>& id_hashes);
  // The records of the slice's items, each a new version (under a new
  // version key), with its new token.
  SliceRecords SealSlice(const ItemBatch& batch, const nivora::Array2DView<uint8_t>& payload,
                         const std::vector<uint64_t>& id_hashes,
                         const std::vector<uint32_t>& centroid_ids,
                         const std::vector<uint32_t>& positions, const EarlierVersions& earlier,
                         const internal::encrypted_index::Slice& slice);
  // Writes the slice's new versions and makes each current, in these steps
  // (the state after each, for a reader of the item):
  //   kMetadataStep  METADATA records   claimed by compare-and-set on absent
  //                                     (ClaimVersions): each version key is
  //                                     this write's alone; no record,
  //   kVectorsStep   VECTORS rows       token or query names them, and the
  //   kIdStep        ID records         earlier version stands, whole
  //   kContentsStep  CONTENTS records
  //   kTokenStep     INDEX tokens, naming the new versions: a query that
  //                  reaches one finds a version the location record does
  //                  not name, and drops it
  //   kLocationStep  location records by compare-and-set on what was read
  //                  before kMetadataStep (MoveSliceLocations): each item is
  //                  its new version, whole; then the earlier tokens go
  // A kill after any step leaves each item its earlier or its new version,
  // whole; what is left over (a version or token named by no record) no
  // reader takes for the item. When a step fails, it and the steps before
  // are undone (UndoSlice) and the failure passes on: the slice is as it
  // was before the call; when the store also fails the restoring (logged
  // at ERROR), the failure passes on as std::runtime_error with what may be
  // left (ChangeTracker::NotUndone). A slice written whole is kept
  // (slice_writes_) until the change is logged: a change that meets a
  // deleted index, or lists a training replaced, is undone the same way; a
  // change logged removes the versions it replaced (RemoveReplacedVersions).
  //
  // Of two clients writing one item at once, the one whose location
  // compare-and-set comes second is refused, since the record it read has
  // changed: it reads the record again and replaces what is there now (it
  // is the later write), and removes the version that record named once
  // its change is logged. So once the writes of an item have returned, the
  // item is the whole version of the write whose compare-and-set came
  // last, or absent when that was a delete; the undo of a write that fails
  // later never takes back one that returned. Two writes never share a
  // version key, even when they draw the same one: the second's claim is
  // refused and it steps to another.
  void ReplaceItems(SliceRecords records, EarlierVersions earlier);
  struct SliceWrite;
  static constexpr size_t kMetadataStep = 0;
  static constexpr size_t kVectorsStep = 1;
  static constexpr size_t kIdStep = 2;
  static constexpr size_t kContentsStep = 3;
  static constexpr size_t kTokenStep = 4;
  static constexpr size_t kLocationStep = 5;
  static constexpr size_t kSliceSteps = 6;
  void WriteSliceStep(SliceWrite& slice, size_t step);
  // Stores the slice's METADATA records where their keys hold nothing;
  // where a key is taken (another write drew the same version key, or a
  // killed write left it), steps that item to another version key and
  // tries again, up to kClaimRounds rounds (then std::runtime_error "Failed
  // to claim new item versions in <n> rounds"). Afterwards every version
  // key of the slice is this write's alone: only it stores or removes
  // records under it.
  void ClaimVersions(SliceWrite& slice);
  static constexpr size_t kClaimRounds = 100;
  // Moves items `which` of the slice to their next version keys: the keys
  // of their records, their token values, and the change's log entry.
  void StepSliceVersions(SliceWrite& slice, const std::vector<size_t>& which);
  // The METADATA keys that hold this write's own records, read back from
  // the store: after a claim that failed part-way.
  std::vector<uint64_t> OwnMetadataKeys(const SliceWrite& slice);
  // Takes back what `step` of the slice stored: the records under its own
  // version keys; the token and location record where the store still
  // holds what it stored (another client's write since stays).
  // After the location step: where a record the slice replaced is not the
  // one read before its first record (another client's, stored since), the
  // version that record named is the one this write replaced.
  void NoteReplacedRecords(SliceWrite& slice);
  // The versions the slice replaced at items `moved_on`, to handed_over_.
  void HandOver(const SliceWrite& slice, const std::vector<size_t>& moved_on);
  // Of the items `own` only; the location step is UndoLocationMove's.
  void UndoSliceStep(const SliceWrite& slice, size_t step, const std::vector<size_t>& own);
  // Undoes steps last_step .. 0 (with lists_only, those of the lists:
  // tokens, VECTORS rows, location records). Without lists_only, the
  // versions replaced by records another client has replaced since go to
  // handed_over_.
  void UndoSlice(const SliceWrite& slice, size_t last_step, bool lists_only);
  // Deletes the records of item versions: VECTORS rows and METADATA, ID and
  // CONTENTS records.
  void RemoveVersions(const std::vector<uint64_t>& versions);
  // Once the change is logged: removes the versions its slices made no
  // longer current, and those an earlier attempt made current in replaced
  // lists that no location record names now. A failure is logged at
  // WARNING (the change stands; the versions left are named by no record).
  void RemoveReplacedVersions();
  // Keeps in retried_versions_ the versions the change's slices made current
  // and those they replaced (UndoListWrites).
  void NoteRetriedVersions();
  void UpdateIndexBackingStore(const internal::encrypted_index::EncryptedTokens& tokens);
  // The VECTORS records of payload rows [begin, end).
  nivora::Array2D<unsigned char> SealPayloads(const nivora::Array2DView<uint8_t>& payload,
                                              size_t begin, size_t end);

  // Location records and the tokens of replaced and removed items
  // (client_item_tokens.cc). A token is never rewritten: an item's earlier
  // token is found by the item's location record and deleted once the
  // record has moved on.
  // The tokens that the location records of id_hashes name; hashes without
  // a record, or whose record names a centroid outside the vocabulary, add
  // none.
  internal::encrypted_index::EncryptedTokens FindCurrentTokens(
      const std::vector<uint64_t>& id_hashes);
  // The same for location records already read (sealed, one per hash,
  // empty when absent).
  internal::encrypted_index::EncryptedTokens TokensNamedBy(
      const std::vector<uint64_t>& id_hashes, const std::vector<std::vector<uint8_t>>& records);
  // Writes the location records of items ingested at centroid_ids[i],
  // positions[i], of versions[i].
  void StoreLocations(const std::vector<uint64_t>& id_hashes,
                      const std::vector<uint32_t>& centroid_ids,
                      const std::vector<uint32_t>& positions,
                      const std::vector<uint64_t>& versions);
  // Stores the location records of items whose new tokens (one per item,
  // in order) are written, and deletes the tokens that the records they
  // replace name. Each record is replaced by compare-and-set on what was
  // read: when another client stored or removed the record in between,
  // this write reads it again and replaces what it holds now (this write
  // is the later one), up to kMoveRounds rounds (then std::runtime_error
  // "Items kept changing while they were written: gave up after <n>
  // rounds"). One token per item stays, the one its record names. An id
  // given twice: its last place stands. Returns the versions of the
  // records replaced, other than the ones stored.
  std::vector<uint64_t> MoveLocations(const std::vector<uint64_t>& id_hashes,
                                      const std::vector<uint32_t>& centroid_ids,
                                      const std::vector<uint32_t>& positions,
                                      const std::vector<uint64_t>& versions,
                                      const internal::encrypted_index::EncryptedTokens& tokens);
  // What MoveSliceLocations stored, kept as it goes, so that a failure at
  // any point of it (or of a later step) can put the slice's location
  // records and earlier tokens back (UndoLocationMove).
  struct LocationMove {
    std::vector<uint64_t> id_hashes;             // of the slice's items
    std::vector<uint64_t> keys;                  // their location keys
    std::vector<std::vector<uint8_t>> ours;      // the records this move stores
    std::vector<std::vector<uint8_t>> replaced;  // what each replaced; empty: none
    std::vector<uint8_t> placed;                 // 1 where ours was stored
  };
  // MoveLocations of one slice; `move` is filled before the first record
  // is stored, and move.replaced says what each record replaced in the end.
  // With `read_before` (the items' location records as read before any of
  // their records was written, one per item), the first compare-and-set is
  // on what was read before. The earlier places of an id given twice are
  // put in *superseded: their new tokens here are deleted.
  void MoveSliceLocations(const std::vector<uint64_t>& id_hashes,
                          const std::vector<uint32_t>& centroid_ids,
                          const std::vector<uint32_t>& positions,
                          const std::vector<uint64_t>& versions,
                          const internal::encrypted_index::EncryptedTokens& tokens,
                          LocationMove& move,
                          const std::vector<std::vector<uint8_t>>* read_before = nullptr,
                          std::vector<size_t>* superseded = nullptr);
  // Of `tokens` (of id_hashes, one each), those that no location record of
  // the items names now. A token's key names a position handed out to one
  // write, but an index created anew under the name and key hands the same
  // positions out again: the same token may be another client's
  // acknowledged write of the same id, which its location record names.
  internal::encrypted_index::EncryptedTokens TokensNamedByNone(
      const std::vector<uint64_t>& id_hashes,
      const internal::encrypted_index::EncryptedTokens& tokens);
  // Where a location record still holds what `move` stored, puts back the
  // record it replaced (or, when it replaced none, marks the item removed:
  // a new item), the token
  // that record names first: an undo that fails part-way leaves each item
  // as this write stored it or as before, whole, token and all (a token
  // stored again where the record was not put back goes again, unless the
  // record there now names it). Records another client has moved since
  // stay, and the version they named is that client's: it removes it once
  // its change is logged, or puts the record back with its own undo. Returns
  // those items (indices into move, ascending): their records and token of
  // this write's version are not this undo's to remove.
  // In lists a training replaced (lists_replaced), a record that replaced
  // none is removed outright.
  std::vector<size_t> UndoLocationMove(const LocationMove& move, bool lists_replaced = false);
  // Of UndoLocationMove: where `move` replaced no record (items `absent`,
  // their records still what it stored), removes the record of an item
  // stored before location records (or of any, in replaced lists or a
  // deleted index) and adds
  // the others to `back`, to be marked removed by compare-and-set (their
  // earlier_records: the marks).
  void RemoveRecordsOfUnplaced(const LocationMove& move, const std::vector<size_t>& absent,
                               bool lists_replaced, std::vector<size_t>& back,
                               std::vector<std::vector<uint8_t>>& earlier_records);
  static constexpr size_t kMoveRounds = 100;
  // Deletes the tokens (from FindCurrentTokens) whose stored value is still
  // the one expected: a token that has since gone, or whose key another
  // item's token now holds after a rebuild, is left alone.
  void DeleteTokens(const internal::encrypted_index::EncryptedTokens& tokens);
  // Deletes the tokens, VECTORS rows and location records of items in the
  // lists (a training's removed items).
  void ForgetItems(const std::vector<uint64_t>& id_hashes);
  // RemoveItems' work: per item that is stored (its location record live,
  // or a VECTORS row under h) or marked removed, replaces the record, by
  // compare-and-set on what was read, by one marking the item removed
  // (kRemovedCentroid); the token and the version that record named are
  // kept in deleted_. A record marked removed already is marked again: the
  // mark may be another delete's that is taken back later, and this one
  // returns. An item whose record another client moved meanwhile is marked
  // from what it holds now (MarkRemoved). The steps, for a reader of the
  // item:
  //   counter map   a new version of it (no position): whole, as before
  //   records       marked removed: absent to every reader of the store;
  //                 a client whose caches the delete is not logged in yet
  //                 reads the earlier version, whole
  //   logged        absent to every reader (StampedWrite)
  //   removal       the token and version go (RemoveDeletedVersions)
  void RemoveItemRecords(const std::vector<uint64_t>& id_hashes);
  // RemoveItemRecords' marks: each record replaced by compare-and-set on
  // `expected` (as read), `versions` the versions they name (none: marked
  // removed). Where another client stored or removed a record meanwhile,
  // this delete reads it again and marks what it holds now (it is the later
  // one), up to kMoveRounds rounds; a record gone meanwhile (a training
  // dropped the item) leaves nothing to delete.
  void MarkRemoved(const std::vector<uint64_t>& hashes, const std::vector<uint64_t>& keys,
                   std::vector<std::vector<uint8_t>> expected,
                   std::vector<std::optional<uint64_t>> versions);
  // Once a delete is logged: removes what its records named (deleted_),
  // also what the first `carried` entries name (left by an earlier call
  // that failed or wrote into lists a training replaced) unless the
  // current lists name that version again. A failure is logged at WARNING
  // (the delete stands).
  void RemoveDeletedVersions(size_t carried);
  struct DeletedItems {
    std::vector<uint64_t> id_hashes;
    std::vector<uint64_t> versions;  // of id_hashes, one each
    internal::encrypted_index::EncryptedTokens tokens;
    // How much is held, to take back what one change added (Truncate).
    struct Mark {
      size_t items = 0;
      size_t tokens = 0;
    };
    Mark mark() const { return {id_hashes.size(), tokens.keys.size()}; }
    void Truncate(const Mark& m) {
      id_hashes.resize(m.items);
      versions.resize(m.items);
      tokens.keys.resize(m.tokens);
      tokens.values.resize(m.tokens);
    }
    void Add(const std::vector<uint64_t>& hashes, const std::vector<uint64_t>& of,
             const internal::encrypted_index::EncryptedTokens& named) {
      id_hashes.insert(id_hashes.end(), hashes.begin(), hashes.end());
      versions.insert(versions.end(), of.begin(), of.end());
      tokens.keys.insert(tokens.keys.end(), named.keys.begin(), named.keys.end());
      tokens.values.insert(tokens.values.end(), named.values.begin(), named.values.end());
    }
  };
  // The version each item's records are under, as its location record says:
  // none for a deleted item. Readers (get, list_ids, queries) read the
  // record where they read the item's other records, through the RAM cache:
  // the cache patches an item's location record together with the records
  // of the versions the logged change names, so what it holds is one whole
  // version of each item. Writers and trainings, which must see every
  // commit, read it from_store.
  std::vector<std::optional<uint64_t>> CurrentVersions(const std::vector<uint64_t>& id_hashes,
                                                       bool from_store);
  // Of versions[i] (of item id_hashes[i]), those the items' location records
  // in the stores do not name now.
  std::vector<uint64_t> NotCurrent(const std::vector<uint64_t>& id_hashes,
                                   const std::vector<uint64_t>& versions);
  // The ID keys of the versions that the items among `named` (id hashes
  // and versions, as log entries name them: only an id hash has a location
  // record) are current in now, read from the store: a version the log
  // does not name (a write not logged yet, or killed before it was) too.
  std::vector<uint64_t> CurrentIdKeys(const std::vector<uint64_t>& named);
  // Per ID record (its text ids[i], of id hash hashes[i], read under ID key
  // id_keys[i]), the version it is of when that is its item's current one:
  // an ID record counts only under the key of that version. Nothing for an
  // empty text. Location records read as CurrentVersions does.
  std::vector<std::optional<uint64_t>> CurrentIdVersions(const std::vector<std::string>& ids,
                                                         const std::vector<uint64_t>& hashes,
                                                         const std::vector<uint64_t>& id_keys,
                                                         bool from_store);
  // Whole reads (get, list_ids; the rules are stated at RetrieveItems).
  // Which records of an item a read asks for.
  struct ItemParts {
    bool vector = false;
    bool metadata = false;
    bool contents = false;
  };
  // Per item its version (none: deleted or never stored) and its sealed
  // records of the parts asked for (a zero row or an empty record where
  // none is stored).
  struct WholeItems {
    std::vector<std::optional<uint64_t>> versions;
    nivora::Array2D<unsigned char> rows;  // VECTORS rows
    std::vector<std::vector<uint8_t>> metadata;
    std::vector<std::vector<uint8_t>> contents;
  };
  // The parts of each item of id_hashes, as one whole version each. Throws
  // std::runtime_error when items kept changing for kWholeReadRounds.
  WholeItems ReadWholeItems(const std::vector<uint64_t>& id_hashes, ItemParts parts);
  // One round of it over `items` (indices into id_hashes), through the
  // caches or from_store: puts into `whole` the items whose location record
  // read the same before and after their records, and returns the others.
  // Items whose records a cache lacks go to to_store.
  std::vector<size_t> ReadWholeRound(const std::vector<uint64_t>& id_hashes, ItemParts parts,
                                     bool from_store, const std::vector<size_t>& items,
                                     WholeItems& whole, std::vector<size_t>& to_store);
  // The sealed records of the parts of `versions` (versions unset).
  WholeItems ReadParts(const std::vector<uint64_t>& versions, ItemParts parts, bool from_store);
  // Whether a read of these parts is served by a RAM cache, in part.
  bool ReadsThroughCache(ItemParts parts) const;
  // The sealed location records of id_hashes (empty where none).
  std::vector<std::vector<uint8_t>> LocationRecords(const std::vector<uint64_t>& id_hashes,
                                                    bool from_store);
  // The ids the ID store holds, each item once (in key order), and their id
  // hashes; listed again while records listed are gone by their read.
  std::vector<uint64_t> ListItems(std::vector<std::string>& ids);
  // The ID records of keys: through the cache, a record it lacks from the
  // store. `vanished` tells whether a key has no record even there.
  std::vector<std::vector<uint8_t>> ReadIdRecords(const std::vector<uint64_t>& keys,
                                                  bool& vanished);
  // Fills batch with the picked items: ids (moved out; the rest wiped),
  // versions, and rows and metadata decrypted.
  void FillBatch(ItemBatch& batch, const nivora::Array2D<unsigned char>& rows,
                 const std::vector<std::vector<uint8_t>>& metadata,
                 const std::vector<size_t>& picked, std::vector<std::string>& ids,
                 const std::vector<uint64_t>& versions);
  // Throws std::runtime_error unless VECTORS rows read for `keys` keys are
  // payload_size + 28 bytes wide and one per key.
  void CheckPayloadRows(const nivora::Array2D<unsigned char>& rows, size_t keys) const;
  // Reads the VECTORS records of the id hashes and decrypts them into the
  // rows of payloads (ids.size() x payload_size, written whole); a row whose
  // record is absent is zeroed and its present flag cleared.
  void ReadPayloads(const std::vector<uint64_t>& ids, std::vector<uint8_t>& present,
                    nivora::Array2D<uint8_t>& payloads);
  // One batch of ReadPayloads on the calling thread: the VECTORS records of
  // ids[0, count) decrypted into out (count x payload_size bytes, written
  // whole); an absent record zeroes its row and clears its present flag.
  // Safe from several threads at once (a store without concurrent reads is
  // read in turns).
  void ReadPayloadRows(const uint64_t* ids, size_t count, uint8_t* out, uint8_t* present);
  // out = the decrypted records of the hashes' keys in store, as strings;
  // false (out untouched) for no hashes. With ids_hash_back, a text that
  // does not hash back to its hash (an item id) is emptied. field / fields
  // name them in the log lines. One parallel pass over batches.
  bool RetrieveByHash(const std::vector<uint64_t>& id_hashes, std::vector<std::string>& out,
                      Keystore* store, const internal::cryptography::Key& key, const char* field,
                      const char* fields, bool ids_hash_back);
  // The stored records of the keys of hashes[0, count) (derived with key)
  // in store: one batch of a parallel read, on the calling thread.
  std::vector<std::vector<uint8_t>> ReadHashRecords(const uint64_t* hashes, size_t count,
                                                    Keystore* store,
                                                    const internal::cryptography::Key& key);
  // read() under read_turns_ when store serves one thread at a time (the
  // decryption of one batch still overlaps the reading of the next).
  template <typename Read>
  auto ReadInTurn(Keystore* store, const Read& read) {
    if (store->ConcurrentReads()) return read();
    const std::lock_guard<std::mutex> turn(read_turns_);
    return read();
  }
  // Decrypted variable records of `keys` in `store`, each as a string.
  // from_store reads the store itself, bypassing its RAM cache.
  std::vector<std::string> RetrieveStrings(Keystore* store, const std::vector<uint64_t>& keys,
                                           const internal::cryptography::Key& key,
                                           bool from_store = false);
  // Decrypted variable records, each as a string.
  static std::vector<std::string> OpenStrings(const std::vector<std::vector<uint8_t>>& records,
                                              const internal::cryptography::Key& key);

  uint64_t tree_depth_ = 0;
  uint64_t vocab_size_ = 0;
  int64_t cpu_threads_ = 1;
  uint8_t gpu_config_ = 0;
  size_t payload_size_ = 0;
  // The counters of the lists (borrows index_keystore_, index_key_ and
  // logger_; told list_id_ and vocab_size_ whenever they change).
  std::unique_ptr<CounterMap> counters_;
  std::unique_ptr<internal::encrypted_index::cpu::EncryptedTokenCache> token_cache_;
  // Since StartCandidateReads: a candidate's record went (set by the
  // rankers' threads), a position read held no token.
  std::atomic<bool> candidate_record_gone_{false};
  bool candidate_token_missing_ = false;
  internal::cryptography::WipedKey index_key_;
  // Drawn by the creation, kept in "<name>.nei"; empty for an index of an
  // earlier release. The store ids and sub-keys derive under
  // derivation_key_, which depends on it (DeriveKeys).
  std::vector<uint8_t> store_salt_;
  internal::cryptography::WipedKey derivation_key_;
  internal::cryptography::WipedKey name_key_;
  internal::cryptography::WipedKey contents_key_;
  internal::cryptography::WipedKey vectors_key_;
  internal::cryptography::WipedKey metadata_key_;
  internal::cryptography::WipedKey centroid_metadata_key_;
  internal::cryptography::WipedKey id_key_;
  internal::cryptography::WipedKey location_key_;
  // Derives the storage ids of generation g > 0's lists and of the log.
  internal::cryptography::WipedKey list_key_;
  size_t index_value_size_ = 8;
  std::string index_name_;
  uint64_t index_id_ = 0;  // the index argument of the METADATA, ID, CONTENTS and CONFIG calls
  uint64_t log_id_ = 0;    // where the INDEX store keeps the external change log
  uint64_t generation_ = 0;  // of the lists this client uses
  // This client's side of the change record (borrows the stores and keys).
  std::unique_ptr<ChangeTracker> tracker_;
  // What the change being written has stored (StampedWrite clears both):
  // the slices of an upsert, and the maps (counters, summaries) it stored.
  // (shared_ptr: SliceWrite is complete only where ingest is written.)
  std::vector<std::shared_ptr<SliceWrite>> slice_writes_;
  internal::encrypted_index::WrittenMaps written_;
  DeletedItems deleted_;  // of the delete being written (RemoveItemRecords)
  // What deleted_ held before the change being written, and the location
  // records its delete marked removed (UndoChange puts them back).
  DeletedItems::Mark deleted_before_;
  // Token keys of positions counted before their tokens were found
  // (NoteUnfound).
  PositionTokens unfound_;
  uint64_t unfound_list_ = 0;
  // What the undo of the change being written found replaced since by
  // another client (UndoLocationMove): the versions and tokens its records
  // had replaced are no one else's to remove. They go once the change is
  // logged after its failure (TakeBackFailedWrite).
  struct HandedOver {
    internal::encrypted_index::EncryptedTokens tokens;
    std::vector<uint64_t> versions;
  };
  HandedOver handed_over_;
  // The undo of the change being written found records it had stored
  // replaced since by another client's write, whose own undo may yet put
  // them back: the change's call then says it could not be undone.
  bool undo_overtaken_ = false;
  LocationMove removal_;
  // Versions an upsert made current, or replaced, in lists a training
  // replaced, and their id hashes (UndoListWrites).
  std::vector<uint64_t> retried_versions_;
  std::vector<uint64_t> retried_hashes_;
  uint64_t list_id_ = 0;     // the index argument of the INDEX and VECTORS calls
  // The lease this client holds (HoldLease): its key (0: none) and when it
  // was stored last.
  // The marker this client stored last, as stored (a deletion's, or this
  // creation's until it is finished); empty: none.
  std::vector<uint8_t> marker_stored_;
  // The name this creation stored, as stored, until the creation ends.
  std::vector<uint8_t> claimed_name_;
  // When the marker this client stored last was dated (writer_lease.h, L2).
  std::chrono::steady_clock::time_point marker_dated_;
  uint64_t lease_key_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lease_stored_;
  // The operation under the lease found its index no longer its own
  // (BeforeStoreWrite): it stores nothing more.
  bool write_fenced_ = false;
  bool building_ = false;    // the lists are a pending generation (BuildGeneration)
  // Serialises the payload reads of one operation's threads on a store that
  // serves one thread at a time (Keystore::ConcurrentReads).
  std::mutex read_turns_;
  Keystore* index_keystore_ = nullptr;
  Keystore* config_keystore_ = nullptr;
  Keystore* contents_keystore_ = nullptr;
  Keystore* vectors_keystore_ = nullptr;
  Keystore* metadata_keystore_ = nullptr;
  Keystore* id_keystore_ = nullptr;
  internal::encrypted_index::SaltsAndSeedsList salts_and_seeds_;  // per centroid, wiped
  uint64_t salts_mixed_ = 0;  // the generation mixed into salts_and_seeds_; 0: none
  std::optional<uint64_t> salts_history_;  // the history mixed in; nullopt: none
  std::string version_;
  nivora::Logger* logger_ = nullptr;
  // Keeps logger_ the engine-side logger while this Client lives.
  nivora::LoggerHold engine_logger_hold_;
};

// Holds a client's writer lease for one operation: stored at construction,
// removed at destruction. Meanwhile every store write of the calling thread
// passes Client::BeforeStoreWrite first.
class WriterLeaseScope {
 public:
  explicit WriterLeaseScope(Client& client)
      : client_(client),
        held_(client.HoldLease()),
        fence_([&client] { client.BeforeStoreWrite(); }) {}
  ~WriterLeaseScope() {
    if (held_) client_.ReleaseLease();
  }
  WriterLeaseScope(const WriterLeaseScope&) = delete;
  WriterLeaseScope& operator=(const WriterLeaseScope&) = delete;

 private:
  Client& client_;
  bool held_;
  nivora::internal::ScopedWriteFence fence_;
};

}  // namespace nivora_encrypted_index

#endif  // NIVORA_ENCRYPTED_INDEX_CLIENT_H_
