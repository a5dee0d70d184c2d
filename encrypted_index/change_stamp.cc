/*
 * Turns the change record and single log entries into little-endian plaintext and back, and draws
 * random change tags. Writer appends fixed-width fields to a byte vector. Reader walks a buffer
 * and throws its own message on any read past the end. PutEntry and GetEntry share one entry
 * layout between the record codec and the single-entry codec. Decoding takes the 16- and 24-byte
 * earlier layouts through EarlierRecord and forms 2 to 4 through the Reader, then checks that
 * trailing bytes are either absent or zero padding, depending on form and size.
 */
#include "encrypted_index/change_stamp.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "core/little_endian.h"

namespace nivora_encrypted_index::internal::encrypted_index {
namespace {

// Appends fixed-width little-endian fields.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  template <typename T>
  void Put(T v) {
    // Grows the vector by sizeof(T) and stores into the new tail; for example, Put<uint32_t> on a
    // 25-byte buffer fills bytes 25 to 28.
    const size_t at = out_.size();
    out_.resize(at + sizeof(T));
    nivora::StoreLittleEndian<T>(v, out_.data() + at);
  }
  void PutKeys(const std::vector<uint64_t>& keys) {
    for (uint64_t key : keys) Put<uint64_t>(key);
  }

 private:
  std::vector<uint8_t>& out_;
};

// Reads fixed-width fields; any read past the end throws `message`.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size, const char* message)
      : data_(data), size_(size), message_(message) {}
  template <typename T>
  T Get() {
    Need(sizeof(T));
    const T v = nivora::LoadLittleEndian<T>(data_ + at_);
    at_ += sizeof(T);
    return v;
  }
  void GetKeys(size_t n, std::vector<uint64_t>& keys) {
    // Checked by division before the resize, so a huge count from damaged bytes throws instead of
    // allocating; for example, n = 10 with 40 bytes left throws, since 40 / 8 = 5.
    if (n > (size_ - at_) / 8) throw std::runtime_error(message_);
    keys.resize(n);
    for (uint64_t& key : keys) key = Get<uint64_t>();
  }
  bool done() const { return at_ == size_; }
  // Whether everything left is zeros (padding).
  bool RestIsZero() const {
    return std::all_of(data_ + at_, data_ + size_, [](uint8_t b) { return b == 0; });
  }

 private:
  void Need(size_t n) const {
    // Cannot underflow: at_ only advances after this check passes.
    if (size_ - at_ < n) throw std::runtime_error(message_);
  }
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  const char* message_;
};

void PutEntry(Writer& out, const ChangeEntry& entry) {
  out.Put<uint64_t>(entry.version);
  out.Put<uint64_t>(entry.tag);
  out.Put<uint64_t>(entry.generation);
  // Only the whole bit is written, and GetEntry masks it, so other bits in that byte are ignored
  // on read.
  out.Put<uint8_t>(entry.whole ? kEntryWhole : 0);
  // Both counts come before the keys, so the reader knows how many 8-byte keys follow each one.
  out.Put<uint32_t>(static_cast<uint32_t>(entry.index_keys.size()));
  out.Put<uint32_t>(static_cast<uint32_t>(entry.items.size()));
  out.PutKeys(entry.index_keys);
  out.PutKeys(entry.items);
}

ChangeEntry GetEntry(Reader& in) {
  ChangeEntry entry;
  entry.version = in.Get<uint64_t>();
  entry.tag = in.Get<uint64_t>();
  entry.generation = in.Get<uint64_t>();
  entry.whole = (in.Get<uint8_t>() & kEntryWhole) != 0;
  const uint32_t n_index = in.Get<uint32_t>();
  const uint32_t n_items = in.Get<uint32_t>();
  in.GetKeys(n_index, entry.index_keys);
  in.GetKeys(n_items, entry.items);
  return entry;
}

// The stamp of an earlier release's record: no log, no claims it kept here.
ChangeRecord EarlierRecord(const uint8_t* plain, size_t size, uint64_t version) {
  ChangeRecord record;
  ChangeStamp& stamp = record.stamp;
  stamp.version = version;
  // Reads offsets 0, 8 and 16 without bounds checks; DecodeChangeRecord calls this only for sizes
  // 16 and 24.
  stamp.tag = nivora::LoadLittleEndian<uint64_t>(plain);
  stamp.state_tag = nivora::LoadLittleEndian<uint64_t>(plain + 8);
  // Only the 24-byte layout carries a generation; the 16-byte one reads as generation 0.
  stamp.generation = size == kChangeRecordSizeWithoutLog
                         ? nivora::LoadLittleEndian<uint64_t>(plain + 16)
                         : 0;
  stamp.highest = stamp.generation;
  // Every generation such a release handed out has its lists under the
  // earlier ids and salts; the claim that migrates the record raises these
  // further from the earlier generation record.
  stamp.legacy_below = stamp.generation + 1;
  // For example, generation 5 gives legacy_below and mixed_from both 6.
  stamp.mixed_from = stamp.legacy_below;
  stamp.earlier_form = true;
  return record;
}

// Whether a record of `form` ends where its fields end (padding checked
// by the caller): form 2, and form 3 before the record was padded.
bool Unpadded(uint8_t form, size_t size) {
  // For example, a form 3 record exactly kChangeRecordSizeWithoutMixedFrom long counts as padded;
  // a form 3 record of any other size must end at its last field.
  return form == kChangeRecordFormWithoutHistory ||
         (form == kChangeRecordFormWithoutMixedFrom && size != kChangeRecordSizeWithoutMixedFrom);
}

}  // namespace

std::vector<uint8_t> EncodeChangeRecord(const ChangeRecord& record) {
  const ChangeStamp& stamp = record.stamp;
  std::vector<uint8_t> plain;
  // Reserves the final size, because the output is always zero-filled up to it.
  plain.reserve(kChangeRecordSize);
  Writer out(plain);
  out.Put<uint64_t>(stamp.tag);
  out.Put<uint64_t>(stamp.state_tag);
  out.Put<uint64_t>(stamp.generation);
  out.Put<uint8_t>(kChangeRecordForm);
  out.Put<uint8_t>(static_cast<uint8_t>((stamp.deleted ? kRecordDeleted : 0) |
                                        (stamp.held ? kRecordHeld : 0) |
                                        (stamp.history_salted ? kRecordHistorySalted : 0)));
  out.Put<uint64_t>(stamp.pending);
  out.Put<uint64_t>(stamp.highest);
  out.Put<uint64_t>(stamp.legacy_below);
  out.Put<uint64_t>(stamp.history);
  out.Put<uint64_t>(stamp.collected_below);
  out.Put<uint64_t>(stamp.mixed_from);
  out.Put<uint32_t>(static_cast<uint32_t>(record.recent.size()));
  for (const ChangeEntry& entry : record.recent) PutEntry(out, entry);
  // Entries are not trimmed here: a record too large to fit throws std::logic_error rather than
  // being cut short.
  if (plain.size() > kChangeRecordSize) {
    throw std::logic_error("Change record entries exceed the record's size");
  }
  // Zero-fills so that every stored record has the same length whatever it holds.
  plain.resize(kChangeRecordSize, 0);
  return plain;
}

ChangeRecord DecodeChangeRecord(const uint8_t* plain, size_t size, uint64_t version) {
  constexpr char kInvalid[] = "Invalid change stamp record";
  // These sizes are handled before the Reader because their layouts have no form byte.
  if (size == kChangeRecordSizeWithoutGeneration || size == kChangeRecordSizeWithoutLog) {
    return EarlierRecord(plain, size, version);
  }
  Reader in(plain, size, kInvalid);
  ChangeRecord record;
  ChangeStamp& stamp = record.stamp;
  stamp.version = version;
  stamp.tag = in.Get<uint64_t>();
  stamp.state_tag = in.Get<uint64_t>();
  stamp.generation = in.Get<uint64_t>();
  const uint8_t form = in.Get<uint8_t>();
  // Rejects forms below 2 and any form newer than 4.
  if (form < kChangeRecordFormWithoutHistory || form > kChangeRecordForm) {
    throw std::runtime_error(kInvalid);
  }
  const uint8_t flags = in.Get<uint8_t>();
  stamp.deleted = (flags & kRecordDeleted) != 0;
  stamp.held = (flags & kRecordHeld) != 0;
  // Releases before form 4 salted no lists by their history.
  stamp.history_salted = form == kChangeRecordForm && (flags & kRecordHistorySalted) != 0;
  stamp.pending = in.Get<uint64_t>();
  stamp.highest = in.Get<uint64_t>();
  stamp.legacy_below = in.Get<uint64_t>();
  // Form 2 has neither field and keeps the defaults, history 0 and collected_below 0.
  if (form >= kChangeRecordFormWithoutMixedFrom) {
    stamp.history = in.Get<uint64_t>();
    stamp.collected_below = in.Get<uint64_t>();
  }
  // Releases before form 4 mixed no generation into any lists.
  stamp.mixed_from = form == kChangeRecordForm
                         ? in.Get<uint64_t>()
                         : std::max(stamp.highest, stamp.generation) + 1;
  const uint32_t n = in.Get<uint32_t>();
  // Each entry needs at least kChangeEntryHeadSize bytes, so a larger n cannot fit; rejecting it
  // here keeps reserve from allocating for a damaged count.
  if (n > size / kChangeEntryHeadSize) throw std::runtime_error(kInvalid);
  record.recent.reserve(n);
  for (uint32_t i = 0; i < n; ++i) record.recent.push_back(GetEntry(in));
  // Form 4 pads to kChangeRecordSize and form 3 to kChangeRecordSizeWithoutMixedFrom; form 2 is
  // never padded, so this value is unused for it.
  const size_t padded_size =
      form == kChangeRecordForm ? kChangeRecordSize : kChangeRecordSizeWithoutMixedFrom;
  // Unpadded records must be read to their exact end; padded ones must have exactly the padded
  // size and only zeros after the entries.
  if (Unpadded(form, size) ? !in.done() : size != padded_size || !in.RestIsZero()) {
    throw std::runtime_error(kInvalid);
  }
  return record;
}

std::vector<uint8_t> EncodeChangeEntry(const ChangeEntry& entry) {
  // More keys than kMaxEntryKeys would run past kChangeEntrySize, so the entry could no longer be
  // padded to one fixed size.
  if (entry.key_count() > kMaxEntryKeys) {
    throw std::logic_error("A change log entry names more keys than it holds");
  }
  std::vector<uint8_t> plain;
  plain.reserve(kChangeEntrySize);
  Writer out(plain);
  PutEntry(out, entry);
  plain.resize(kChangeEntrySize, 0);
  return plain;
}

ChangeEntry DecodeChangeEntry(const uint8_t* plain, size_t size) {
  Reader in(plain, size, "Invalid change log entry");
  ChangeEntry entry = GetEntry(in);
  // A kChangeEntrySize entry must be zeros after its fields; any other size is taken as unpadded
  // and must end exactly at its last key.
  if (size == kChangeEntrySize ? !in.RestIsZero() : !in.done()) {
    throw std::runtime_error("Invalid change log entry");
  }
  return entry;
}

uint64_t NewChangeTag() {
  uint64_t tag = 0;
  // Redraws on 0, the tag of a default ChangeStamp, so a fresh tag never matches it.
  while (tag == 0) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&tag), sizeof(tag)) != 1) {
      throw std::runtime_error("Failed to generate a change tag");
    }
  }
  return tag;
}

}  // namespace nivora_encrypted_index::internal::encrypted_index
