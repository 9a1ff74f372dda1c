#include "platform/keychain/sqlite_keychain.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/file.h"
#include "platform/foundation/uuid.h"
#include "platform/security/random.h"

namespace platform::keychain {
namespace {

constexpr size_t kDeviceKeySize = 32;  // AES-256
constexpr size_t kNonceSize = 12;
constexpr int kBusyTimeoutMillis = 5000;  // another process holding the write lock

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS items ("
    " id INTEGER PRIMARY KEY,"
    " class INTEGER NOT NULL,"
    " service TEXT, generic TEXT, account TEXT, access_group TEXT,"
    " application_tag TEXT, label TEXT, key_type INTEGER, key_size INTEGER,"
    " accessibility INTEGER NOT NULL, flags INTEGER NOT NULL,"
    " nonce BLOB NOT NULL, sealed BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS items_lookup ON items (class, account, application_tag);";

constexpr const char* kRowColumns =
    "id, class, service, generic, account, access_group, application_tag, label, key_type, "
    "key_size, accessibility, flags, nonce, sealed";

// The text attributes and their columns (column names are constants, never input).
struct TextColumn {
  const char* name;
  std::optional<std::string> Query::*member;
};
constexpr TextColumn kTextColumns[] = {
    {"service", &Query::service},
    {"generic", &Query::generic},
    {"account", &Query::account},
    {"access_group", &Query::access_group},
    {"application_tag", &Query::application_tag},
    {"label", &Query::label},
};

// The attributes that make an item the same item (generic and label only describe it).
constexpr const char* kIdentityTextColumns[] = {"service", "account", "access_group",
                                                "application_tag"};

constexpr AccessControlFlags kKnownFlags = kUserPresence | kBiometryAny | kBiometryCurrentSet;

// One value bound to a statement parameter: NULL, an integer or a text.
struct Binding {
  enum class Kind { kNull, kInteger, kText };
  Binding() = default;
  Binding(int64_t value) : kind(Kind::kInteger), number(value) {}  // NOLINT: implicit by design
  Binding(std::string value) : kind(Kind::kText), text(std::move(value)) {}  // NOLINT

  Kind kind = Kind::kNull;
  int64_t number = 0;
  std::string text;
};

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
    int index = ++bound_;
    int status = SQLITE_OK;
    switch (value.kind) {
      case Binding::Kind::kInteger:
        status = sqlite3_bind_int64(statement_, index, value.number);
        break;
      case Binding::Kind::kText:
        status = sqlite3_bind_text(statement_, index, value.text.data(),
                                   static_cast<int>(value.text.size()), SQLITE_TRANSIENT);
        break;
      case Binding::Kind::kNull:
        status = sqlite3_bind_null(statement_, index);
        break;
    }
    bound_ok_ = bound_ok_ && status == SQLITE_OK;
  }
  void Bind(const std::vector<Binding>& values) {
    for (const Binding& value : values) Bind(value);
  }
  void BindBlob(const Bytes& bytes) {
    if (statement_ == nullptr) return;
    int status = sqlite3_bind_blob(statement_, ++bound_, bytes.data(),
                                   static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    bound_ok_ = bound_ok_ && status == SQLITE_OK;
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
  explicit Transaction(sqlite3* db) : db_(db), open_(Exec(db, "BEGIN IMMEDIATE")) {}
  ~Transaction() {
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

Binding Text(const std::optional<std::string>& text) { return text ? Binding(*text) : Binding(); }

// " AND column = ?" for each attribute the query sets.
void AppendMatch(const Query& query, std::string* sql, std::vector<Binding>* binds) {
  *sql += " WHERE class = ?";
  binds->emplace_back(static_cast<int64_t>(query.item_class));
  for (const TextColumn& column : kTextColumns) {
    if (!(query.*column.member)) continue;
    *sql += std::string(" AND ") + column.name + " = ?";
    binds->emplace_back(*(query.*column.member));
  }
  if (query.key_type) {
    *sql += " AND key_type = ?";
    binds->emplace_back(static_cast<int64_t>(*query.key_type));
  }
  if (query.key_size_in_bits) {
    *sql += " AND key_size = ?";
    binds->emplace_back(static_cast<int64_t>(*query.key_size_in_bits));
  }
}

// The item's identity, NULL equal to NULL.
void AppendIdentity(const Query& item, std::string* sql, std::vector<Binding>* binds) {
  *sql += " WHERE class = ?";
  binds->emplace_back(static_cast<int64_t>(item.item_class));
  for (const char* name : kIdentityTextColumns) {
    for (const TextColumn& column : kTextColumns) {
      if (std::string_view(column.name) != name) continue;
      *sql += std::string(" AND ") + name + " IS ?";
      binds->push_back(Text(item.*column.member));
    }
  }
  *sql += " AND key_type IS ? AND key_size IS ?";
  binds->push_back(item.key_type ? Binding(static_cast<int64_t>(*item.key_type)) : Binding());
  binds->push_back(item.key_size_in_bits ? Binding(static_cast<int64_t>(*item.key_size_in_bits))
                                         : Binding());
}

void AppendUint32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void AppendUint64(Bytes& out, uint64_t value) {
  AppendUint32(out, static_cast<uint32_t>(value >> 32));
  AppendUint32(out, static_cast<uint32_t>(value));
}

void AppendOptionalText(Bytes& out, const std::optional<std::string>& text) {
  out.push_back(text ? 1 : 0);
  if (!text) return;
  AppendUint32(out, static_cast<uint32_t>(text->size()));
  out.insert(out.end(), text->begin(), text->end());
}

void AppendOptionalInt(Bytes& out, std::optional<int64_t> value) {
  out.push_back(value ? 1 : 0);
  if (value) AppendUint64(out, static_cast<uint64_t>(*value));
}

bool ValueFitsClass(ItemClass item_class, const ItemValue& value) {
  return item_class == ItemClass::kKey ? value.key != nullptr : value.key == nullptr;
}

bool NeedsUserPresence(const AccessControl& access_control) {
  return (access_control.flags & kKnownFlags) != 0;
}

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
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// An item as stored: its attributes (in a Query) and its access control.
struct SqliteKeychain::Row {
  int64_t id = 0;
  Query attributes;
  AccessControl access_control;

  // Binds the sealed value to everything about the item that is kept in clear, so that a value
  // moved to another row, or a row whose access control was edited, no longer opens.
  Bytes AssociatedData() const {
    Bytes out = {'o', 'v', 'k', '1'};
    AppendUint32(out, static_cast<uint32_t>(attributes.item_class));
    for (const TextColumn& column : kTextColumns)
      AppendOptionalText(out, attributes.*column.member);
    AppendOptionalInt(out, attributes.key_type
                               ? std::optional<int64_t>(static_cast<int64_t>(*attributes.key_type))
                               : std::nullopt);
    AppendOptionalInt(out, attributes.key_size_in_bits);
    AppendUint32(out, static_cast<uint32_t>(access_control.accessibility));
    AppendUint64(out, access_control.flags);
    return out;
  }

  // Reads the columns of kRowColumns up to flags; false when a stored enum is out of range.
  bool Read(sqlite3_stmt* statement) {
    auto text = [statement](int column) -> std::optional<std::string> {
      if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
      const unsigned char* data = sqlite3_column_text(statement, column);
      int size = sqlite3_column_bytes(statement, column);
      return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    };
    id = sqlite3_column_int64(statement, 0);
    int64_t item_class = sqlite3_column_int64(statement, 1);
    if (item_class < 0 || item_class > static_cast<int64_t>(ItemClass::kIdentity)) return false;
    attributes.item_class = static_cast<ItemClass>(item_class);
    int column = 2;
    for (const TextColumn& text_column : kTextColumns)
      attributes.*text_column.member = text(column++);
    if (sqlite3_column_type(statement, 8) != SQLITE_NULL) {
      if (sqlite3_column_int64(statement, 8) != static_cast<int64_t>(KeyType::kEcSecPrimeRandom)) {
        return false;
      }
      attributes.key_type = KeyType::kEcSecPrimeRandom;
    }
    if (sqlite3_column_type(statement, 9) != SQLITE_NULL) {
      attributes.key_size_in_bits = sqlite3_column_int(statement, 9);
    }
    int64_t accessibility = sqlite3_column_int64(statement, 10);
    if (accessibility < 0 ||
        accessibility > static_cast<int64_t>(Accessibility::kWhenPasscodeSetThisDeviceOnly)) {
      return false;
    }
    access_control.accessibility = static_cast<Accessibility>(accessibility);
    access_control.flags = static_cast<AccessControlFlags>(sqlite3_column_int64(statement, 11));
    return true;
  }
};

namespace {

Bytes BlobColumn(sqlite3_stmt* statement, int column) {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(statement, column));
  int size = sqlite3_column_bytes(statement, column);
  return data == nullptr ? Bytes() : Bytes(data, data + size);
}

}  // namespace

SqliteKeychain::SqliteKeychain(std::filesystem::path directory,
                               std::shared_ptr<biometrics::Authenticator> authenticator)
    : directory_(std::move(directory)), authenticator_(std::move(authenticator)) {}

SqliteKeychain::~SqliteKeychain() { sqlite3_close_v2(db_); }

OSStatus SqliteKeychain::OpenLocked() {
  if (db_ != nullptr) return kSuccess;
  if (!foundation::EnsureDirectory(directory_, 0700) || ::chmod(directory_.c_str(), 0700) != 0) {
    return kNotAvailable;
  }
  if (OSStatus status = LoadDeviceKeyLocked(); status != kSuccess) return status;

  // Made here so that it is 0600 from the start; SQLite gives its journal the same mode.
  std::filesystem::path path = directory_ / kDatabaseFileName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kNotAvailable;
  bool private_mode = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!private_mode) return kNotAvailable;

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
          SQLITE_OK ||
      sqlite3_busy_timeout(db, kBusyTimeoutMillis) != SQLITE_OK || !Exec(db, kSchema)) {
    sqlite3_close_v2(db);
    return kNotAvailable;
  }
  db_ = db;
  return kSuccess;
}

OSStatus SqliteKeychain::LoadDeviceKeyLocked() {
  std::filesystem::path path = directory_ / kDeviceKeyFileName;
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
    // First use: write the new key beside it and link it into place, so that a crash leaves no
    // partial key and a second process making one at the same time cannot replace ours.
    std::array<uint8_t, kDeviceKeySize> key{};
    if (!security::RandomBytes(key.data(), key.size())) return kNotAvailable;
    std::filesystem::path temp = directory_ / ("device.key." + foundation::NewUuidString());
    bool written = foundation::WriteFileAtomically(
        temp, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), 0600);
    security::SecureZero(key.data(), key.size());
    if (!written) return kNotAvailable;
    int linked = ::link(temp.c_str(), path.c_str());
    int link_error = errno;
    ::unlink(temp.c_str());
    if (linked != 0 && link_error != EEXIST) return kNotAvailable;
    SyncDirectory(directory_);
  }

  std::optional<std::string> read = foundation::ReadFile(path);
  if (!read) return kNotAvailable;
  std::string& key = *read;
  // A key of any other size is damage; it is left as it is, never replaced.
  std::array<uint8_t, kDeviceKeySize> bytes{};
  bool whole = key.size() == bytes.size();
  if (whole) std::copy(key.begin(), key.end(), bytes.begin());
  security::SecureZero(key.data(), key.size());
  bool keyed = whole && cipher_.SetKey(bytes) == 0;
  security::SecureZero(bytes.data(), bytes.size());
  return keyed ? kSuccess : kNotAvailable;
}

OSStatus SqliteKeychain::SealLocked(const Row& row, const ItemValue& value, Bytes* nonce,
                                    Bytes* sealed) {
  Bytes plaintext = value.key ? value.key->Serialize() : value.data;
  nonce->assign(kNonceSize, 0);
  sealed->assign(plaintext.size() + security::AesGcm::kTagSize, 0);
  Bytes associated = row.AssociatedData();
  bool ok = security::RandomBytes(nonce->data(), nonce->size()) &&
            cipher_.EncryptAndTag(
                *nonce, associated, plaintext.data(), plaintext.size(), sealed->data(),
                std::span<uint8_t, security::AesGcm::kTagSize>(sealed->data() + plaintext.size(),
                                                               security::AesGcm::kTagSize)) == 0;
  security::SecureClear(plaintext);
  return ok ? kSuccess : kIO;
}

OSStatus SqliteKeychain::UnsealLocked(const Row& row, const Bytes& nonce, const Bytes& sealed,
                                      ItemValue* value) {
  if (nonce.size() != kNonceSize || sealed.size() < security::AesGcm::kTagSize) return kDecode;
  size_t size = sealed.size() - security::AesGcm::kTagSize;
  Bytes plaintext(size);
  Bytes associated = row.AssociatedData();
  if (cipher_.AuthDecrypt(nonce, associated, sealed.data(), size,
                          std::span<const uint8_t, security::AesGcm::kTagSize>(
                              sealed.data() + size, security::AesGcm::kTagSize),
                          plaintext.data()) != 0) {
    return kDecode;
  }
  if (row.attributes.item_class == ItemClass::kKey) {
    value->key = security::EcKey::Deserialize(plaintext);
    security::SecureClear(plaintext);
    return value->key ? kSuccess : kDecode;
  }
  value->data = std::move(plaintext);
  return kSuccess;
}

OSStatus SqliteKeychain::Add(const Query& attributes, const ItemValue& value,
                             const AccessControl& access_control) {
  if (!ValueFitsClass(attributes.item_class, value)) return kParam;
  if (!IsAccessible(access_control.accessibility, lock_state_)) return kInteractionNotAllowed;
  std::lock_guard<std::mutex> lock(mutex_);
  if (OSStatus status = OpenLocked(); status != kSuccess) return status;

  Transaction transaction(db_);
  if (!transaction.open()) return kIO;
  std::string sql = "SELECT 1 FROM items";
  std::vector<Binding> binds;
  AppendIdentity(attributes, &sql, &binds);
  Statement existing(db_, sql + " LIMIT 1");
  existing.Bind(binds);
  int step = existing.Step();
  if (step == SQLITE_ROW) return kDuplicateItem;
  if (step != SQLITE_DONE) return kIO;

  Row row;
  row.attributes = attributes;
  row.access_control = access_control;
  Bytes nonce, sealed;
  if (OSStatus status = SealLocked(row, value, &nonce, &sealed); status != kSuccess) return status;
  Statement insert(db_,
                   "INSERT INTO items (class, service, generic, account, access_group, "
                   "application_tag, label, key_type, key_size, accessibility, flags, nonce, "
                   "sealed) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  insert.Bind(static_cast<int64_t>(attributes.item_class));
  for (const TextColumn& column : kTextColumns) insert.Bind(Text(attributes.*column.member));
  insert.Bind(attributes.key_type ? Binding(static_cast<int64_t>(*attributes.key_type))
                                  : Binding());
  insert.Bind(attributes.key_size_in_bits
                  ? Binding(static_cast<int64_t>(*attributes.key_size_in_bits))
                  : Binding());
  insert.Bind(static_cast<int64_t>(access_control.accessibility));
  insert.Bind(static_cast<int64_t>(access_control.flags));
  insert.BindBlob(nonce);
  insert.BindBlob(sealed);
  if (insert.Step() != SQLITE_DONE || !transaction.Commit()) return kIO;
  return kSuccess;
}

OSStatus SqliteKeychain::Update(const Query& query, const ItemValue& value,
                                const AccessControl& access_control) {
  if (!ValueFitsClass(query.item_class, value)) return kParam;
  if (!IsAccessible(access_control.accessibility, lock_state_)) return kInteractionNotAllowed;
  std::lock_guard<std::mutex> lock(mutex_);
  if (OSStatus status = OpenLocked(); status != kSuccess) return status;

  Transaction transaction(db_);
  if (!transaction.open()) return kIO;
  std::string sql = std::string("SELECT ") + kRowColumns + " FROM items";
  std::vector<Binding> binds;
  AppendMatch(query, &sql, &binds);
  std::vector<Row> rows;
  {
    Statement select(db_, sql);
    select.Bind(binds);
    int step;
    while ((step = select.Step()) == SQLITE_ROW) {
      Row row;
      if (!row.Read(select.get())) return kDecode;
      rows.push_back(std::move(row));
    }
    if (step != SQLITE_DONE) return kIO;
  }
  if (rows.empty()) return kItemNotFound;

  for (Row& row : rows) {
    if (!IsAccessible(row.access_control.accessibility, lock_state_)) {
      return kInteractionNotAllowed;
    }
    row.access_control = access_control;
    Bytes nonce, sealed;
    if (OSStatus status = SealLocked(row, value, &nonce, &sealed); status != kSuccess) {
      return status;
    }
    Statement update(db_,
                     "UPDATE items SET accessibility = ?, flags = ?, nonce = ?, sealed = ? "
                     "WHERE id = ?");
    update.Bind(static_cast<int64_t>(access_control.accessibility));
    update.Bind(static_cast<int64_t>(access_control.flags));
    update.BindBlob(nonce);
    update.BindBlob(sealed);
    update.Bind(row.id);
    if (update.Step() != SQLITE_DONE) return kIO;
  }
  return transaction.Commit() ? kSuccess : kIO;
}

OSStatus SqliteKeychain::CopyMatching(const Query& query, ItemValue* value) {
  if (value == nullptr) return kParam;
  ItemValue found;
  Row row;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (OSStatus status = OpenLocked(); status != kSuccess) return status;
    std::string sql = std::string("SELECT ") + kRowColumns + " FROM items";
    std::vector<Binding> binds;
    AppendMatch(query, &sql, &binds);
    Statement select(db_, sql + " ORDER BY id LIMIT 1");
    select.Bind(binds);
    int step = select.Step();
    if (step == SQLITE_DONE) return kItemNotFound;
    if (step != SQLITE_ROW) return kIO;
    if (!row.Read(select.get())) return kDecode;
    if (!IsAccessible(row.access_control.accessibility, lock_state_)) {
      return kInteractionNotAllowed;
    }
    OSStatus status =
        UnsealLocked(row, BlobColumn(select.get(), 12), BlobColumn(select.get(), 13), &found);
    if (status != kSuccess) return status;
  }

  // The user is asked without the store held, so other callers are not kept waiting.
  if (NeedsUserPresence(row.access_control)) {
    OSStatus status = kInteractionNotAllowed;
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
  std::string sql = "DELETE FROM items";
  std::vector<Binding> binds;
  AppendMatch(query, &sql, &binds);
  Statement remove(db_, sql);
  remove.Bind(binds);
  if (remove.Step() != SQLITE_DONE) return kIO;
  return sqlite3_changes(db_) > 0 ? kSuccess : kItemNotFound;
}

size_t SqliteKeychain::CountMatching(const Query& query) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (OpenLocked() != kSuccess) return 0;
  std::string sql = "SELECT COUNT(*) FROM items";
  std::vector<Binding> binds;
  AppendMatch(query, &sql, &binds);
  Statement count(db_, sql);
  count.Bind(binds);
  return count.Step() == SQLITE_ROW ? static_cast<size_t>(sqlite3_column_int64(count.get(), 0)) : 0;
}

}  // namespace platform::keychain
