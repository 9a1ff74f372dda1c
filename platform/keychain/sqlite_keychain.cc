/*
 * Keeps keychain items in an SQLite file inside a private directory, each value sealed with
 * AES-GCM under a device key that is created once and kept beside the database. The text
 * attributes are stored only as keyed lookup tags, derived from the device key, so searches match
 * tags, while the clear text is sealed together with the value. Each public operation takes
 * mutex_, opens the store on first use (directory, then device key, then database and schema), and
 * runs its *Locked counterpart, writes inside one IMMEDIATE transaction. CopyMatching asks the
 * user for protected items only after releasing mutex_, and InTransaction runs several operations
 * in one transaction through a TransactionView. A database of layout 0 holding an items table is
 * converted in place when opened.
 */
#include "platform/keychain/sqlite_keychain.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/file.h"
#include "platform/foundation/log.h"
#include "platform/foundation/uuid.h"
#include "platform/security/random.h"

namespace platform::keychain {
namespace {

constexpr size_t kDeviceKeySize = 32;  // AES-256
// The GCM nonce length; UnsealLocked rejects a stored nonce of any other length with kDecode.
constexpr size_t kNonceSize = 12;
// An attribute's lookup tag: HMAC-SHA-256 cut to 128 bits, which keeps two different values of
// one attribute apart with room to spare and keeps the indexes small.
constexpr size_t kLookupTagSize = 16;
constexpr int kBusyTimeoutMillis = 5000;  // another process holding the write lock

// The database layout, as PRAGMA user_version. 0: a new file, or the earlier layout, whose
// attributes stood in clear (its items are converted when the store opens).
constexpr int kLayoutVersion = 2;

// HMAC-ed under the device key to derive lookup_key_, so the tags use a key separate from the one
// the cipher uses.
constexpr std::string_view kLookupKeyLabel = "keychain attribute lookup";

// The six text columns hold lookup tags, not text. The clear text travels inside sealed, so the
// file alone reveals only whether two items share a value.
constexpr const char* kCreateItems =
    "CREATE TABLE items ("
    " id INTEGER PRIMARY KEY,"
    " class INTEGER NOT NULL,"
    " service BLOB, generic BLOB, account BLOB, access_group BLOB,"
    " application_tag BLOB, label BLOB, key_type INTEGER, key_size INTEGER,"
    " accessibility INTEGER NOT NULL, flags INTEGER NOT NULL,"
    " nonce BLOB NOT NULL, sealed BLOB NOT NULL);";

// One index for each way an item is looked up: an add checks the identity (class, account and
// tag are always named: a value item has no tag, a key no account), a value item is read by its
// generic attribute, a key by its tag. Rows of one index entry come in id order, so "the first
// match" needs no sort.
constexpr const char* kCreateIndexes =
    "CREATE INDEX items_identity ON items (class, account, application_tag);"
    "CREATE INDEX items_generic ON items (class, generic);"
    "CREATE INDEX items_tag ON items (class, application_tag);";

// One order shared by every SELECT and INSERT here: id 0, class 1, the text columns 2 to 7,
// key_type 8, key_size 9, accessibility 10, flags 11, nonce 12, sealed 13. Row::Read, Row::Columns
// and the column constants depend on it.
constexpr const char* kRowColumns =
    "id, class, service, generic, account, access_group, application_tag, label, key_type, "
    "key_size, accessibility, flags, nonce, sealed";
constexpr int kNonceColumn = 12;
constexpr int kSealedColumn = 13;

// The text attributes and their columns (column names are constants, never input).
struct TextColumn {
  const char* name;
  // The Query member holding this attribute, so one loop over the table can read or write each
  // attribute.
  std::optional<std::string> Query::*member;
  bool identity;  // part of what makes an item the same item (generic and label only describe)
};
// This order is the order of columns 2 to 7, of LookupTags entries and of the attributes
// serialized inside each seal; reordering it leaves stored items unreadable.
constexpr TextColumn kTextColumns[] = {
    {"service", &Query::service, true},
    {"generic", &Query::generic, false},
    {"account", &Query::account, true},
    {"access_group", &Query::access_group, true},
    {"application_tag", &Query::application_tag, true},
    {"label", &Query::label, false},
};
constexpr size_t kTextColumnCount = std::size(kTextColumns);
constexpr int kFirstTextColumn = 2;  // in kRowColumns

using LookupKey = std::array<uint8_t, security::kSha256Size>;
using LookupTags = std::array<std::optional<Bytes>, kTextColumnCount>;

// Any of these bits makes a read ask for the user; other bits in flags are stored but never acted
// on here.
constexpr AccessControlFlags kKnownFlags = kUserPresence | kBiometryAny | kBiometryCurrentSet;

// The lookup tag of one attribute value: the column's name keeps equal values of two columns
// apart.
Bytes LookupTag(const LookupKey& key, const char* column, const std::string& value) {
  // The MAC input is the column name, a zero byte, then the value, e.g. "account", 0, "bob", so
  // equal values in two columns give different tags.
  Bytes input(column, column + std::strlen(column));
  input.push_back(0);
  input.insert(input.end(), value.begin(), value.end());
  std::array<uint8_t, security::kSha256Size> mac{};
  security::HmacSha256(key, input, &mac);
  // The first kLookupTagSize bytes of the 32-byte MAC.
  return Bytes(mac.begin(), mac.begin() + kLookupTagSize);
}

// Only set attributes get a tag; unset ones stay nullopt and are stored as NULL.
LookupTags TagsOf(const LookupKey& key, const Query& attributes) {
  LookupTags tags;
  for (size_t i = 0; i < kTextColumnCount; ++i) {
    const std::optional<std::string>& text = attributes.*kTextColumns[i].member;
    if (text) tags[i] = LookupTag(key, kTextColumns[i].name, *text);
  }
  return tags;
}

// One value bound to a statement parameter: NULL, an integer or bytes.
struct Binding {
  enum class Kind { kNull, kInteger, kBlob };
  Binding() = default;
  Binding(int64_t value) : kind(Kind::kInteger), number(value) {}      // NOLINT: implicit by design
  Binding(Bytes value) : kind(Kind::kBlob), blob(std::move(value)) {}  // NOLINT
  template <typename T>
  static Binding Optional(const std::optional<T>& value) {
    // An empty optional binds SQL NULL.
    return value ? Binding(*value) : Binding();
  }

  Kind kind = Kind::kNull;
  int64_t number = 0;
  Bytes blob;
};

// Wraps one prepared statement. A failed prepare leaves statement_ null, every later Bind is
// skipped and Step returns SQLITE_ERROR, so callers need check only Step's result.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement_);
      statement_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return statement_ != nullptr && bound_ok_; }
  sqlite3_stmt* get() const { return statement_; }

  void Bind(const Binding& value) {
    if (statement_ == nullptr) return;
    // Parameters are numbered from 1 in the order Bind is called, matching the ? placeholders left
    // to right.
    int index = ++bound_;
    int status = SQLITE_OK;
    switch (value.kind) {
      case Binding::Kind::kInteger:
        status = sqlite3_bind_int64(statement_, index, value.number);
        break;
      case Binding::Kind::kBlob:
        status = sqlite3_bind_blob(statement_, index, value.blob.data(),
                                   static_cast<int>(value.blob.size()), SQLITE_TRANSIENT);
        break;
      case Binding::Kind::kNull:
        status = sqlite3_bind_null(statement_, index);
        break;
    }
    // One failed bind keeps ok() false, so Step never runs with a parameter left unbound.
    bound_ok_ = bound_ok_ && status == SQLITE_OK;
  }
  void Bind(const std::vector<Binding>& values) {
    for (const Binding& value : values) Bind(value);
  }

  // SQLITE_ROW, SQLITE_DONE, or an error.
  int Step() { return ok() ? sqlite3_step(statement_) : SQLITE_ERROR; }

 private:
  sqlite3_stmt* statement_ = nullptr;
  int bound_ = 0;
  bool bound_ok_ = true;
};

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// One write transaction, rolled back unless committed.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at BEGIN, so a second process waits here under the busy timeout
  // instead of failing at its first write.
  explicit Transaction(sqlite3* db) : db_(db), open_(Exec(db, "BEGIN IMMEDIATE")) {}
  ~Transaction() {
    // Undoes every write of a transaction left by an early return.
    if (open_) Exec(db_, "ROLLBACK");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool open() const { return open_; }
  bool Commit() {
    if (!open_ || !Exec(db_, "COMMIT")) return false;
    open_ = false;
    return true;
  }

 private:
  sqlite3* db_;
  bool open_;
};

std::optional<int64_t> OptionalIntColumn(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(statement, column);
}

Bytes BlobColumn(sqlite3_stmt* statement, int column) {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(statement, column));
  int size = sqlite3_column_bytes(statement, column);
  // SQLite gives a null pointer for a zero-length blob; that becomes empty Bytes.
  return data == nullptr ? Bytes() : Bytes(data, data + size);
}

std::optional<Bytes> OptionalBlobColumn(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  return BlobColumn(statement, column);
}

std::optional<std::string> OptionalTextColumn(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  const unsigned char* data = sqlite3_column_text(statement, column);
  int size = sqlite3_column_bytes(statement, column);
  // Copies by byte count, so a value with zero bytes in it is kept whole.
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
}

// " WHERE" for the items that `query` matches: every attribute it sets is equal.
std::string MatchClause(const LookupKey& key, const Query& query, std::vector<Binding>* binds) {
  // Unset attributes add no condition and match anything. Example: class set and account "a" give
  // " WHERE class = ? AND account = ?" with binds [class, LookupTag(key, "account", "a")]; equal
  // text gives an equal tag, so equality on tags finds the item.
  std::string sql = " WHERE class = ?";
  binds->emplace_back(static_cast<int64_t>(query.item_class));
  for (const TextColumn& column : kTextColumns) {
    const std::optional<std::string>& text = query.*column.member;
    if (!text) continue;
    sql += std::string(" AND ") + column.name + " = ?";
    binds->emplace_back(LookupTag(key, column.name, *text));
  }
  if (query.key_type) {
    sql += " AND key_type = ?";
    binds->emplace_back(static_cast<int64_t>(*query.key_type));
  }
  if (query.key_size_in_bits) {
    sql += " AND key_size = ?";
    binds->emplace_back(static_cast<int64_t>(*query.key_size_in_bits));
  }
  return sql;
}

// The read of the first item that `query` matches.
std::string FirstMatchSql(const LookupKey& key, const Query& query, std::vector<Binding>* binds) {
  return std::string("SELECT ") + kRowColumns + " FROM items" + MatchClause(key, query, binds) +
         " ORDER BY id LIMIT 1";
}

// The search for an item with the identity of `item`, NULL equal to NULL.
std::string IdentitySql(const LookupKey& key, const Query& item, std::vector<Binding>* binds) {
  // Only identity columns are compared, with IS so a NULL binding matches only NULL; an item
  // differing only in generic or label counts as the same item and is a duplicate.
  std::string sql = "SELECT 1 FROM items WHERE class = ?";
  binds->emplace_back(static_cast<int64_t>(item.item_class));
  for (const TextColumn& column : kTextColumns) {
    if (!column.identity) continue;
    const std::optional<std::string>& text = item.*column.member;
    sql += std::string(" AND ") + column.name + " IS ?";
    binds->push_back(text ? Binding(LookupTag(key, column.name, *text)) : Binding());
  }
  sql += " AND key_type IS ? AND key_size IS ? LIMIT 1";
  binds->push_back(item.key_type ? Binding(static_cast<int64_t>(*item.key_type)) : Binding());
  binds->push_back(item.key_size_in_bits ? Binding(static_cast<int64_t>(*item.key_size_in_bits))
                                         : Binding());
  return sql;
}

void AppendUint32(Bytes& out, uint32_t value) {
  // Big-endian: 0x01020304 appends 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void AppendUint64(Bytes& out, uint64_t value) {
  AppendUint32(out, static_cast<uint32_t>(value >> 32));
  AppendUint32(out, static_cast<uint32_t>(value));
}

template <typename Container>
void AppendOptionalBytes(Bytes& out, const std::optional<Container>& bytes) {
  // A presence byte, then a 4-byte length and the bytes: a 2-byte value becomes 01 00 00 00 02 and
  // its two bytes, an absent one the single byte 00.
  out.push_back(bytes ? 1 : 0);
  if (!bytes) return;
  AppendUint32(out, static_cast<uint32_t>(bytes->size()));
  out.insert(out.end(), bytes->begin(), bytes->end());
}

void AppendOptionalInt(Bytes& out, std::optional<int64_t> value) {
  out.push_back(value ? 1 : 0);
  // A presence byte, then 8 big-endian bytes when set.
  if (value) AppendUint64(out, static_cast<uint64_t>(*value));
}

// Reads what AppendOptionalBytes wrote at `*offset`; false when the bytes end early.
bool ReadOptionalText(const Bytes& in, size_t* offset, std::optional<std::string>* text) {
  if (*offset >= in.size()) return false;
  uint8_t present = in[(*offset)++];
  if (present == 0) {
    text->reset();
    return true;
  }
  // A presence byte other than 0 or 1 is a decode failure. After the increment *offset is at most
  // in.size(), so the subtraction cannot wrap.
  if (present != 1 || in.size() - *offset < 4) return false;
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size = (size << 8) | in[(*offset)++];
  // Compared by subtraction, so a huge stored size cannot overflow *offset + size.
  if (in.size() - *offset < size) return false;
  text->emplace(in.begin() + static_cast<std::ptrdiff_t>(*offset),
                in.begin() + static_cast<std::ptrdiff_t>(*offset + size));
  *offset += size;
  return true;
}

// The associated data of a value sealed by the earlier layout: the row's clear attributes and
// access control.
Bytes EarlierAssociatedData(int64_t item_class, const Query& attributes,
                            std::optional<int64_t> key_type, std::optional<int64_t> key_size,
                            int64_t accessibility, int64_t flags) {
  // It must reproduce byte for byte the associated data those values were sealed with, clear text
  // in place of tags, or no item of that layout opens during conversion.
  Bytes out = {'o', 'v', 'k', '1'};
  AppendUint32(out, static_cast<uint32_t>(item_class));
  for (const TextColumn& column : kTextColumns) AppendOptionalBytes(out, attributes.*column.member);
  AppendOptionalInt(out, key_type);
  AppendOptionalInt(out, key_size);
  AppendUint32(out, static_cast<uint32_t>(accessibility));
  AppendUint64(out, static_cast<uint64_t>(flags));
  return out;
}

bool ValueFitsClass(ItemClass item_class, const ItemValue& value) {
  // A key item must carry a key object and every other class must not.
  return item_class == ItemClass::kKey ? value.key != nullptr : value.key == nullptr;
}

bool NeedsUserPresence(const AccessControl& access_control) {
  return (access_control.flags & kKnownFlags) != 0;
}

// The three cancel answers become kUserCanceled; every other non-success answer, unknown ones
// included, becomes kAuthFailed.
OSStatus StatusForAnswer(biometrics::Status answer) {
  switch (answer) {
    case biometrics::kSuccess:
      return kSuccess;
    case biometrics::kUserCancel:
    case biometrics::kSystemCancel:
    case biometrics::kAppCancel:
      return kUserCanceled;
    default:
      return kAuthFailed;
  }
}

void SyncDirectory(const std::filesystem::path& dir) {
  // Syncs the directory so the newly linked device key's name is on disk; failure to open it is
  // ignored.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Bytes PlaintextOf(const ItemValue& value) {
  // Key items store the key's serialized form, other items their data bytes.
  return value.key ? value.key->Serialize() : value.data;
}

}  // namespace

// An item as stored, but for its sealed value: the integers as they stand in the file and the
// lookup tags of its text attributes.
struct SqliteKeychain::Row {
  // Row::Columns binds 0 as NULL, so SQLite picks the id of a new row.
  int64_t id = 0;  // 0: not stored yet
  int64_t item_class = 0;
  LookupTags tags;
  std::optional<int64_t> key_type;
  std::optional<int64_t> key_size;
  int64_t accessibility = 0;
  int64_t flags = 0;

  // False when a stored number is none of the values this store writes.
  bool Valid() const {
    // Only class, key_type and accessibility are range-checked; flags accepts any value, and
    // unknown bits are simply kept.
    return item_class >= 0 && item_class <= static_cast<int64_t>(ItemClass::kIdentity) &&
           (!key_type || *key_type == static_cast<int64_t>(KeyType::kEcSecPrimeRandom)) &&
           accessibility >= 0 &&
           accessibility <= static_cast<int64_t>(Accessibility::kWhenPasscodeSetThisDeviceOnly);
  }
  // Of a valid row.
  AccessControl access_control() const {
    return AccessControl{static_cast<Accessibility>(accessibility),
                         static_cast<AccessControlFlags>(flags)};
  }
  void set_access_control(const AccessControl& access_control) {
    accessibility = static_cast<int64_t>(access_control.accessibility);
    flags = static_cast<int64_t>(access_control.flags);
  }
  bool is_key() const { return item_class == static_cast<int64_t>(ItemClass::kKey); }

  // Binds the sealed value to everything about the item that the file holds outside the seal, so
  // that a value moved to another row, or a row whose access control was edited, no longer
  // opens.
  Bytes AssociatedData() const {
    // Any change to a tag, key column or access-control column changes these bytes, so AuthDecrypt
    // fails and the item reads as kDecode. The "ovk2" prefix keeps them distinct from
    // EarlierAssociatedData.
    Bytes out = {'o', 'v', 'k', '2'};
    AppendUint32(out, static_cast<uint32_t>(item_class));
    // In kTextColumns order; an absent tag contributes a single zero byte.
    for (const std::optional<Bytes>& tag : tags) AppendOptionalBytes(out, tag);
    AppendOptionalInt(out, key_type);
    AppendOptionalInt(out, key_size);
    AppendUint32(out, static_cast<uint32_t>(accessibility));
    AppendUint64(out, static_cast<uint64_t>(flags));
    return out;
  }

  // Reads the columns of kRowColumns up to flags.
  void Read(sqlite3_stmt* statement) {
    // Reads by the positions of kRowColumns.
    id = sqlite3_column_int64(statement, 0);
    item_class = sqlite3_column_int64(statement, 1);
    for (size_t i = 0; i < kTextColumnCount; ++i) {
      tags[i] = OptionalBlobColumn(statement, kFirstTextColumn + static_cast<int>(i));
    }
    key_type = OptionalIntColumn(statement, 8);
    key_size = OptionalIntColumn(statement, 9);
    accessibility = sqlite3_column_int64(statement, 10);
    flags = sqlite3_column_int64(statement, 11);
  }

  // The values of kRowColumns, the sealed value's pair given.
  std::vector<Binding> Columns(Bytes nonce, Bytes sealed) const {
    std::vector<Binding> out;
    // NULL for a new row so the INTEGER PRIMARY KEY takes the next rowid; the conversion passes
    // the old id and so keeps it.
    out.push_back(id != 0 ? Binding(id) : Binding());
    out.emplace_back(item_class);
    for (const std::optional<Bytes>& tag : tags) out.push_back(Binding::Optional(tag));
    out.push_back(Binding::Optional(key_type));
    out.push_back(Binding::Optional(key_size));
    out.emplace_back(accessibility);
    out.emplace_back(flags);
    out.emplace_back(std::move(nonce));
    out.emplace_back(std::move(sealed));
    return out;
  }
};

// The keychain that InTransaction hands to its body: the store's operations, inside the open
// transaction and with the store held.
class SqliteKeychain::TransactionView final : public Keychain {
 public:
  explicit TransactionView(SqliteKeychain& store) : store_(store) {}

  OSStatus Add(const Query& attributes, const ItemValue& value,
               const AccessControl& access_control) override {
    return store_.AddLocked(attributes, value, access_control);
  }
  OSStatus Update(const Query& query, const ItemValue& value,
                  const AccessControl& access_control) override {
    return store_.UpdateLocked(query, value, access_control);
  }
  OSStatus CopyMatching(const Query& query, ItemValue* value) override {
    if (value == nullptr) return kParam;
    ItemValue found;
    AccessControl access_control;
    OSStatus status = store_.CopyMatchingLocked(query, &found, &access_control);
    if (status != kSuccess) return status;
    if (NeedsUserPresence(access_control)) {  // nobody is asked with the store held
      security::SecureClear(found.data);
      return kInteractionNotAllowed;
    }
    *value = std::move(found);
    return kSuccess;
  }
  OSStatus Delete(const Query& query) override { return store_.DeleteLocked(query); }
  // Already inside one: `body` joins it.
  OSStatus InTransaction(const std::function<OSStatus(Keychain&)>& body) override {
    // Runs at once in the current transaction; nothing is committed until the outermost body
    // returns.
    return body(*this);
  }

 private:
  SqliteKeychain& store_;
};

SqliteKeychain::SqliteKeychain(std::filesystem::path directory,
                               std::shared_ptr<biometrics::Authenticator> authenticator)
    : directory_(std::move(directory)), authenticator_(std::move(authenticator)) {}

SqliteKeychain::~SqliteKeychain() {
  // sqlite3_close_v2 on a null handle does nothing, so a store never opened closes cleanly.
  sqlite3_close_v2(db_);
  security::SecureZero(lookup_key_.data(), lookup_key_.size());
}

// Suppresses only a line identical to the one logged last, so a repeating failure is logged once
// until another message comes between.
void SqliteKeychain::LogProblem(const std::filesystem::path& file, const std::string& message) {
  std::string line = "[Keychain] " + file.string() + ": " + message;
  if (line == last_problem_) return;
  last_problem_ = line;
  foundation::SystemLog(line);
}

// Logs SQLite's message for db, or "out of memory" when opening gave no handle, and returns status
// unchanged so callers can write return Fail(...).
OSStatus SqliteKeychain::Fail(sqlite3* db, const char* what, OSStatus status) {
  LogProblem(directory_ / kDatabaseFileName,
             std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
  return status;
}

// Opens once: after success db_ is set and later calls return at once; after a failure nothing is
// kept in db_ and the next call tries again. The key is loaded before the database because the
// conversion needs cipher_ and lookup_key_.
OSStatus SqliteKeychain::OpenLocked() {
  if (db_ != nullptr) return kSuccess;
  // chmod sets 0700 whether or not EnsureDirectory just made the directory.
  if (!foundation::EnsureDirectory(directory_, 0700) || ::chmod(directory_.c_str(), 0700) != 0) {
    LogProblem(directory_,
               std::string("cannot be made a private directory: ") + std::strerror(errno));
    return kNotAvailable;
  }
  if (OSStatus status = LoadDeviceKeyLocked(); status != kSuccess) return status;
  return OpenDatabaseLocked();
}

OSStatus SqliteKeychain::OpenDatabaseLocked() {
  // Made here so that it is 0600 from the start; SQLite gives its log files the same mode.
  std::filesystem::path path = directory_ / kDatabaseFileName;
  // O_NOFOLLOW refuses a symlink at the database path.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    LogProblem(path, std::string("cannot be opened: ") + std::strerror(errno));
    return kNotAvailable;
  }
  // fchmod narrows a file that already existed with a wider mode; open's 0600 only applies to a
  // newly created file.
  bool private_mode = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!private_mode) {
    LogProblem(path, "cannot be made private (mode 0600)");
    return kNotAvailable;
  }

  sqlite3* db = nullptr;
  bool converted = false;
  // The write-ahead log makes a commit one append and one fsync, where a rollback journal
  // needs several; FULL syncs the log at every commit, so a committed write survives power loss.
  bool opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                nullptr) == SQLITE_OK &&
                sqlite3_busy_timeout(db, kBusyTimeoutMillis) == SQLITE_OK &&
                Exec(db, "PRAGMA journal_mode=WAL") && Exec(db, "PRAGMA synchronous=FULL");
  // sqlite3_open_v2 can hand back a handle even when it fails, so db is closed on every failure
  // path.
  if (!opened) {
    Fail(db, "is not a usable database", kNotAvailable);
    sqlite3_close_v2(db);
    return kNotAvailable;
  }
  if (EnsureSchemaLocked(db, &converted) != kSuccess) {
    sqlite3_close_v2(db);
    return kNotAvailable;
  }
  if (converted) {
    // The earlier layout's clear attributes are still in freed pages: rewrite the file without
    // them and empty the log.
    if (!Exec(db, "VACUUM") || !Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)")) {
      // Only logged: the converted items are committed and the store still opens.
      Fail(db, "could not be compacted after conversion", kIO);
    }
  }
  db_ = db;
  return kSuccess;
}

OSStatus SqliteKeychain::EnsureSchemaLocked(sqlite3* db, bool* converted) {
  // -1 when the version cannot be read; that falls through as an unknown layout and the store
  // stays unavailable.
  auto layout = [db]() -> int {
    Statement version(db, "PRAGMA user_version");
    return version.Step() == SQLITE_ROW ? sqlite3_column_int(version.get(), 0) : -1;
  };
  int version = layout();
  // Checked without a lock first, so the usual open takes no write lock.
  if (version == kLayoutVersion) return kSuccess;

  Transaction transaction(db);
  if (!transaction.open()) return Fail(db, "cannot be locked to set up its tables", kNotAvailable);
  version = layout();  // another process may have set it up meanwhile
  if (version == kLayoutVersion) return kSuccess;
  // A layout newer or other than 0 is left untouched.
  if (version != 0) {
    LogProblem(directory_ / kDatabaseFileName,
               foundation::StringPrintf("has layout %d, which this store does not know", version));
    return kNotAvailable;
  }
  int step;
  {  // finished before the conversion drops a table
    Statement table(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'items'");
    step = table.Step();
  }
  if (step != SQLITE_ROW && step != SQLITE_DONE) {
    return Fail(db, "cannot be read", kNotAvailable);
  }
  // Layout 0 with an items table is the earlier layout and is converted; layout 0 without one is a
  // new file.
  if (step == SQLITE_ROW) {
    if (OSStatus status = ConvertEarlierLayoutLocked(db); status != kSuccess) return status;
    *converted = true;
  } else if (!Exec(db, kCreateItems)) {
    return Fail(db, "cannot be set up", kNotAvailable);
  }
  // The indexes, the version and the conversion commit together, so a crash before the commit
  // leaves layout 0 and the next open repeats the whole setup.
  if (!Exec(db, kCreateIndexes) || !Exec(db, "PRAGMA user_version = 2") || !transaction.Commit()) {
    return Fail(db, "cannot be set up", kNotAvailable);
  }
  return kSuccess;
}

// Renames the old table, makes a new one, and copies each row with tags in place of its clear text
// and its value sealed again, all within EnsureSchemaLocked's transaction.
OSStatus SqliteKeychain::ConvertEarlierLayoutLocked(sqlite3* db) {
  static_assert(kLayoutVersion == 2, "the conversion writes layout 2");
  if (!Exec(db, "ALTER TABLE items RENAME TO earlier_items") || !Exec(db, kCreateItems)) {
    return Fail(db, "cannot be converted", kNotAvailable);
  }
  const std::string insert_sql = std::string("INSERT INTO items (") + kRowColumns +
                                 ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  int step;
  {  // finished before its table is dropped
    Statement select(db, std::string("SELECT ") + kRowColumns + " FROM earlier_items ORDER BY id");
    while ((step = select.Step()) == SQLITE_ROW) {
      sqlite3_stmt* old = select.get();
      Row row;
      row.id = sqlite3_column_int64(old, 0);
      row.item_class = sqlite3_column_int64(old, 1);
      Query attributes;
      for (size_t i = 0; i < kTextColumnCount; ++i) {
        attributes.*kTextColumns[i].member =
            OptionalTextColumn(old, kFirstTextColumn + static_cast<int>(i));
      }
      // Tags are derived from the clear text read from the old columns.
      row.tags = TagsOf(lookup_key_, attributes);
      row.key_type = OptionalIntColumn(old, 8);
      row.key_size = OptionalIntColumn(old, 9);
      row.accessibility = sqlite3_column_int64(old, 10);
      row.flags = sqlite3_column_int64(old, 11);
      Bytes nonce = BlobColumn(old, kNonceColumn);
      Bytes sealed = BlobColumn(old, kSealedColumn);

      // The value opens under the earlier binding; sealed again with its attributes.
      bool opened = false;
      // An invalid row or a nonce or seal of impossible size is not decrypted and is copied as it
      // stands.
      if (row.Valid() && nonce.size() == kNonceSize &&
          sealed.size() >= security::AesGcm::kTagSize) {
        size_t size = sealed.size() - security::AesGcm::kTagSize;
        Bytes plaintext(size);
        Bytes associated = EarlierAssociatedData(row.item_class, attributes, row.key_type,
                                                 row.key_size, row.accessibility, row.flags);
        // AuthDecrypt returns 0 only when the tag checks; the last kTagSize bytes of sealed are
        // the tag.
        opened = cipher_.AuthDecrypt(nonce, associated, sealed.data(), size,
                                     std::span<const uint8_t, security::AesGcm::kTagSize>(
                                         sealed.data() + size, security::AesGcm::kTagSize),
                                     plaintext.data()) == 0;
        if (opened) {
          // Sealed again under the new row's AssociatedData, with the clear attributes moved
          // inside the seal.
          OSStatus status = SealLocked(row, attributes, plaintext, &nonce, &sealed);
          security::SecureClear(plaintext);
          if (status != kSuccess) return Fail(db, "cannot be converted", kNotAvailable);
        }
      }
      // Copied with its old nonce and seal; under the new associated data it still fails to open,
      // so reads of it report kDecode.
      if (!opened) {
        // Kept as it was (it reads as damaged, as before), in case its key comes back.
        LogProblem(directory_ / kDatabaseFileName,
                   foundation::StringPrintf("item %lld does not open under the device key; kept "
                                            "unconverted",
                                            static_cast<long long>(row.id)));
      }
      Statement insert(db, insert_sql);
      insert.Bind(row.Columns(std::move(nonce), std::move(sealed)));
      // Any failure returns before the commit, so the transaction rolls back the rename and every
      // row copied so far.
      if (insert.Step() != SQLITE_DONE) return Fail(db, "cannot be converted", kNotAvailable);
    }
  }
  // step must be SQLITE_DONE here; any other value means the old table was not read to its end.
  if (step != SQLITE_DONE || !Exec(db, "DROP TABLE earlier_items")) {
    return Fail(db, "cannot be converted", kNotAvailable);
  }
  foundation::SystemLog("[Keychain] Converted the item database to keyed attribute lookup");
  return kSuccess;
}

OSStatus SqliteKeychain::LoadDeviceKeyLocked() {
  std::filesystem::path path = directory_ / kDeviceKeyFileName;
  std::error_code error;
  // symlink_status makes a dangling symlink count as present, so it is read, fails, and is never
  // replaced.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
    // First use: write the new key beside it and link it into place, so that a crash leaves no
    // partial key and a second process making one at the same time cannot replace ours.
    std::array<uint8_t, kDeviceKeySize> key{};
    if (!security::RandomBytes(key.data(), key.size())) {
      LogProblem(path, "cannot be made: no random bytes");
      return kNotAvailable;
    }
    std::filesystem::path temp = directory_ / ("device.key." + foundation::NewUuidString());
    bool written = foundation::WriteFileAtomically(
        temp, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), 0600);
    security::SecureZero(key.data(), key.size());
    // link fails with EEXIST when another process linked its key first; that key is then read
    // below instead of ours.
    int linked = written ? ::link(temp.c_str(), path.c_str()) : -1;
    // errno is saved before unlink can change it.
    int link_error = errno;
    ::unlink(temp.c_str());
    if (!written || (linked != 0 && link_error != EEXIST)) {
      LogProblem(path, "cannot be made: it could not be written");
      return kNotAvailable;
    }
    SyncDirectory(directory_);
  }

  std::optional<std::string> read = foundation::ReadFile(path);
  if (!read) {
    LogProblem(path, "cannot be read; the keychain stays unavailable");
    return kNotAvailable;
  }
  std::string& key = *read;
  // A key of any other size is damage; it is left as it is, never replaced.
  std::array<uint8_t, kDeviceKeySize> bytes{};
  // Only a file of exactly kDeviceKeySize bytes is copied into the key.
  bool whole = key.size() == bytes.size();
  if (whole) std::copy(key.begin(), key.end(), bytes.begin());
  size_t size = key.size();
  security::SecureZero(key.data(), key.size());
  // The lookup key is HMAC-SHA-256 of kLookupKeyLabel under the device key; both it and the
  // cipher's key come from the one file.
  bool keyed =
      whole && cipher_.SetKey(bytes) == 0 &&
      security::HmacSha256(bytes,
                           std::span(reinterpret_cast<const uint8_t*>(kLookupKeyLabel.data()),
                                     kLookupKeyLabel.size()),
                           &lookup_key_) == 0;
  security::SecureZero(bytes.data(), bytes.size());
  if (!keyed) {
    LogProblem(path, whole ? std::string("cannot be used as a key; the keychain stays unavailable")
                           : foundation::StringPrintf(
                                 "is damaged: %zu bytes where a device key has %zu; the "
                                 "keychain stays unavailable and the file is kept",
                                 size, kDeviceKeySize));
    return kNotAvailable;
  }
  return kSuccess;
}

SqliteKeychain::Row SqliteKeychain::RowFor(const Query& attributes,
                                           const AccessControl& access_control) const {
  // id stays 0, so Columns makes SQLite assign it on insert.
  Row row;
  row.item_class = static_cast<int64_t>(attributes.item_class);
  row.tags = TagsOf(lookup_key_, attributes);
  if (attributes.key_type) row.key_type = static_cast<int64_t>(*attributes.key_type);
  if (attributes.key_size_in_bits) row.key_size = *attributes.key_size_in_bits;
  row.set_access_control(access_control);
  return row;
}

// Seals the six text attributes in kTextColumns order followed by the value. Example: only account
// "a" set and a 3-byte value give 1+1+6+1+1+1 = 11 bytes of attributes plus 3, so sealed is 14 +
// kTagSize bytes.
OSStatus SqliteKeychain::SealLocked(const Row& row, const Query& attributes, const Bytes& plaintext,
                                    Bytes* nonce, Bytes* sealed) {
  Bytes contents;
  for (const TextColumn& column : kTextColumns) {
    AppendOptionalBytes(contents, attributes.*column.member);
  }
  contents.insert(contents.end(), plaintext.begin(), plaintext.end());
  nonce->assign(kNonceSize, 0);
  sealed->assign(contents.size() + security::AesGcm::kTagSize, 0);
  Bytes associated = row.AssociatedData();
  // A fresh random nonce for every seal, so sealing the same contents twice gives different bytes.
  bool ok =
      security::RandomBytes(nonce->data(), nonce->size()) &&
      cipher_.EncryptAndTag(*nonce, associated, contents.data(), contents.size(), sealed->data(),
                            std::span<uint8_t, security::AesGcm::kTagSize>(
                                sealed->data() + contents.size(), security::AesGcm::kTagSize)) == 0;
  security::SecureClear(contents);
  // A failure of either the random source or the cipher is reported as kIO.
  return ok ? kSuccess : kIO;
}

// Undoes SealLocked: decrypts against the row's associated data, parses the six attributes, and
// returns the rest as the value.
OSStatus SqliteKeychain::UnsealLocked(const Row& row, const Bytes& nonce, const Bytes& sealed,
                                      Query* attributes, Bytes* plaintext) {
  if (nonce.size() != kNonceSize || sealed.size() < security::AesGcm::kTagSize) return kDecode;
  size_t size = sealed.size() - security::AesGcm::kTagSize;
  Bytes contents(size);
  Bytes associated = row.AssociatedData();
  if (cipher_.AuthDecrypt(nonce, associated, sealed.data(), size,
                          std::span<const uint8_t, security::AesGcm::kTagSize>(
                              sealed.data() + size, security::AesGcm::kTagSize),
                          contents.data()) != 0) {
    return kDecode;
  }
  size_t offset = 0;
  for (const TextColumn& column : kTextColumns) {
    if (!ReadOptionalText(contents, &offset, &(attributes->*column.member))) {
      security::SecureClear(contents);
      return kDecode;
    }
  }
  // Everything after the last attribute is the value.
  plaintext->assign(contents.begin() + static_cast<std::ptrdiff_t>(offset), contents.end());
  security::SecureClear(contents);
  return kSuccess;
}

// A non-success from work returns before the commit, so the Transaction's destructor rolls back
// everything work wrote.
OSStatus SqliteKeychain::WriteLocked(const std::function<OSStatus()>& work) {
  Transaction transaction(db_);
  if (!transaction.open()) return Fail(db_, "cannot begin a write", kIO);
  OSStatus status = work();
  if (status != kSuccess) return status;
  return transaction.Commit() ? kSuccess : Fail(db_, "cannot commit a write", kIO);
}

// The duplicate search and the insert run in one write transaction, so no other process can add
// the same item between them.
OSStatus SqliteKeychain::AddLocked(const Query& attributes, const ItemValue& value,
                                   const AccessControl& access_control) {
  if (!ValueFitsClass(attributes.item_class, value)) return kParam;
  // Refused when IsAccessible rejects the requested accessibility under lock_state_.
  if (!IsAccessible(access_control.accessibility, lock_state_)) return kInteractionNotAllowed;
  std::vector<Binding> binds;
  Statement existing(db_, IdentitySql(lookup_key_, attributes, &binds));
  existing.Bind(binds);
  int step = existing.Step();
  if (step == SQLITE_ROW) return kDuplicateItem;
  if (step != SQLITE_DONE) return Fail(db_, "cannot be searched", kIO);

  Row row = RowFor(attributes, access_control);
  Bytes plaintext = PlaintextOf(value);
  Bytes nonce, sealed;
  OSStatus status = SealLocked(row, attributes, plaintext, &nonce, &sealed);
  security::SecureClear(plaintext);
  if (status != kSuccess) return status;
  Statement insert(db_, std::string("INSERT INTO items (") + kRowColumns +
                            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  insert.Bind(row.Columns(std::move(nonce), std::move(sealed)));
  if (insert.Step() != SQLITE_DONE) return Fail(db_, "cannot be written", kIO);
  return kSuccess;
}

OSStatus SqliteKeychain::UpdateLocked(const Query& query, const ItemValue& value,
                                      const AccessControl& access_control) {
  if (!ValueFitsClass(query.item_class, value)) return kParam;
  if (!IsAccessible(access_control.accessibility, lock_state_)) return kInteractionNotAllowed;
  // Every match is read first and the SELECT finished before any row is rewritten.
  struct Stored {
    Row row;
    Bytes nonce;
    Bytes sealed;
  };
  std::vector<Stored> matches;
  {
    std::vector<Binding> binds;
    Statement select(db_, std::string("SELECT ") + kRowColumns + " FROM items" +
                              MatchClause(lookup_key_, query, &binds));
    select.Bind(binds);
    int step;
    while ((step = select.Step()) == SQLITE_ROW) {
      Stored stored;
      stored.row.Read(select.get());
      stored.nonce = BlobColumn(select.get(), kNonceColumn);
      stored.sealed = BlobColumn(select.get(), kSealedColumn);
      matches.push_back(std::move(stored));
    }
    if (step != SQLITE_DONE) return Fail(db_, "cannot be searched", kIO);
  }
  if (matches.empty()) return kItemNotFound;

  Bytes plaintext = PlaintextOf(value);
  OSStatus status = kSuccess;
  // The first invalid, inaccessible or failing row stops the loop. Through Update the non-success
  // status rolls back rows already rewritten; inside InTransaction the outer body's result
  // decides.
  for (Stored& stored : matches) {
    Row& row = stored.row;
    if (!row.Valid()) {
      status = kDecode;
      break;
    }
    if (!IsAccessible(row.access_control().accessibility, lock_state_)) {
      status = kInteractionNotAllowed;
      break;
    }
    // The clear attributes go into the new seal. From a row that does not open they are taken
    // from the query where it names every attribute the row has.
    Query attributes;
    Bytes old_value;
    if (UnsealLocked(row, stored.nonce, stored.sealed, &attributes, &old_value) != kSuccess) {
      for (size_t i = 0; i < kTextColumnCount; ++i) {
        const std::optional<std::string>& named = query.*kTextColumns[i].member;
        // Example: the row has an account tag and the query names account "a", so "a" is sealed;
        // the row has a label tag but the query names no label, so the update fails with kDecode.
        // Attributes the row lacks are dropped even if the query names them.
        if (row.tags[i] && !named) status = kDecode;
        attributes.*kTextColumns[i].member = row.tags[i] ? named : std::nullopt;
      }
      if (status != kSuccess) break;
    }
    security::SecureClear(old_value);
    // Only access control and the seal change; the stored tags, class and key columns stay, so the
    // new associated data still matches them.
    row.set_access_control(access_control);
    Bytes nonce, sealed;
    if (status = SealLocked(row, attributes, plaintext, &nonce, &sealed); status != kSuccess) break;
    Statement update(db_,
                     "UPDATE items SET accessibility = ?, flags = ?, nonce = ?, sealed = ? "
                     "WHERE id = ?");
    update.Bind({Binding(row.accessibility), Binding(row.flags), Binding(std::move(nonce)),
                 Binding(std::move(sealed)), Binding(row.id)});
    if (update.Step() != SQLITE_DONE) {
      status = Fail(db_, "cannot be written", kIO);
      break;
    }
  }
  security::SecureClear(plaintext);
  return status;
}

// Opens only the first match in id order. An item with an accessibility unavailable under
// lock_state_ is refused before any decryption; an invalid row is logged and reported as kDecode.
OSStatus SqliteKeychain::CopyMatchingLocked(const Query& query, ItemValue* value,
                                            AccessControl* access_control) {
  std::vector<Binding> binds;
  Statement select(db_, FirstMatchSql(lookup_key_, query, &binds));
  select.Bind(binds);
  int step = select.Step();
  if (step == SQLITE_DONE) return kItemNotFound;
  if (step != SQLITE_ROW) return Fail(db_, "cannot be searched", kIO);
  Row row;
  row.Read(select.get());
  Query attributes;
  Bytes plaintext;
  bool opened = row.Valid();
  if (opened && !IsAccessible(row.access_control().accessibility, lock_state_)) {
    return kInteractionNotAllowed;
  }
  opened = opened && UnsealLocked(row, BlobColumn(select.get(), kNonceColumn),
                                  BlobColumn(select.get(), kSealedColumn), &attributes,
                                  &plaintext) == kSuccess;
  if (opened && row.is_key()) {
    // A key that does not deserialize also counts as not opening.
    value->key = security::EcKey::Deserialize(plaintext);
    security::SecureClear(plaintext);
    opened = value->key != nullptr;
  } else if (opened) {
    value->data = std::move(plaintext);
  }
  if (!opened) {
    LogProblem(directory_ / kDatabaseFileName,
               foundation::StringPrintf("item %lld does not open (damaged, or changed outside "
                                        "the keychain)",
                                        static_cast<long long>(row.id)));
    return kDecode;
  }
  *access_control = row.access_control();
  return kSuccess;
}

OSStatus SqliteKeychain::DeleteLocked(const Query& query) {
  std::vector<Binding> binds;
  // Removes every match in one statement, which SQLite runs in its own implicit transaction, so no
  // explicit one is taken.
  Statement remove(db_, "DELETE FROM items" + MatchClause(lookup_key_, query, &binds));
  remove.Bind(binds);
  if (remove.Step() != SQLITE_DONE) return Fail(db_, "cannot be written", kIO);
  // sqlite3_changes counts the rows this DELETE removed; none means kItemNotFound.
  return sqlite3_changes(db_) > 0 ? kSuccess : kItemNotFound;
}

OSStatus SqliteKeychain::Add(const Query& attributes, const ItemValue& value,
                             const AccessControl& access_control) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (OSStatus status = OpenLocked(); status != kSuccess) return status;
  return WriteLocked([&] { return AddLocked(attributes, value, access_control); });
}

OSStatus SqliteKeychain::Update(const Query& query, const ItemValue& value,
                                const AccessControl& access_control) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (OSStatus status = OpenLocked(); status != kSuccess) return status;
  return WriteLocked([&] { return UpdateLocked(query, value, access_control); });
}

OSStatus SqliteKeychain::CopyMatching(const Query& query, ItemValue* value) {
  if (value == nullptr) return kParam;
  ItemValue found;
  AccessControl access_control;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (OSStatus status = OpenLocked(); status != kSuccess) return status;
    if (OSStatus status = CopyMatchingLocked(query, &found, &access_control); status != kSuccess) {
      return status;
    }
  }

  // The user is asked without the store held, so other callers are not kept waiting.
  if (NeedsUserPresence(access_control)) {
    OSStatus status = kInteractionNotAllowed;
    // Without kAllow a protected item is never returned and the caller gets
    // kInteractionNotAllowed.
    if (query.authentication_ui == AuthenticationUi::kAllow) {
      std::shared_ptr<biometrics::Authenticator> authenticator =
          authenticator_ ? authenticator_ : biometrics::CurrentAuthenticator();
      status = StatusForAnswer(authenticator->Evaluate(query.operation_prompt, ""));
    }
    if (status != kSuccess) {
      security::SecureClear(found.data);
      return status;
    }
  }
  *value = std::move(found);
  return kSuccess;
}

OSStatus SqliteKeychain::Delete(const Query& query) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (OSStatus status = OpenLocked(); status != kSuccess) return status;
  return DeleteLocked(query);
}

// body's operations share one write transaction, committed only when body returns kSuccess. body
// must use the Keychain it is handed, not the store, which would lock mutex_ again on the same
// thread.
OSStatus SqliteKeychain::InTransaction(const std::function<OSStatus(Keychain&)>& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (OSStatus status = OpenLocked(); status != kSuccess) return status;
  return WriteLocked([&] {
    TransactionView view(*this);
    return body(view);
  });
}

size_t SqliteKeychain::CountMatching(const Query& query) {
  std::lock_guard<std::mutex> lock(mutex_);
  // 0 also when the store cannot open or the query fails.
  if (OpenLocked() != kSuccess) return 0;
  std::vector<Binding> binds;
  Statement count(db_, "SELECT COUNT(*) FROM items" + MatchClause(lookup_key_, query, &binds));
  count.Bind(binds);
  return count.Step() == SQLITE_ROW ? static_cast<size_t>(sqlite3_column_int64(count.get(), 0)) : 0;
}

// Joins the detail column (column 3) of each EXPLAIN QUERY PLAN row, one per line, showing which
// index serves the add's duplicate search (identity true) or the first-match read. Empty when the
// store cannot open.
std::string SqliteKeychain::QueryPlan(const Query& query, bool identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (OpenLocked() != kSuccess) return "";
  std::vector<Binding> binds;
  std::string sql = identity ? IdentitySql(lookup_key_, query, &binds)
                             : FirstMatchSql(lookup_key_, query, &binds);
  Statement explain(db_, "EXPLAIN QUERY PLAN " + sql);
  explain.Bind(binds);
  std::string plan;
  while (explain.Step() == SQLITE_ROW) {
    plan += OptionalTextColumn(explain.get(), 3).value_or("");
    plan += '\n';
  }
  return plan;
}

}  // namespace platform::keychain
