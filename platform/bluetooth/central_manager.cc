/*
 * Runs the central role over a Radio. Radio reports enter through the nested Events observer,
 * which posts each one to the central's queue while holding the central only weakly. As a result,
 * the Handle methods and every delegate callback run on that queue, and reports that outlive the
 * central are dropped. Public operations may come from any thread: one mutex guards the power
 * state, scan flag and filter, delegate and peripheral map, and the radio and peripherals are
 * called outside it. Each peripheral moves through TransitionFrom, and the prior state it returns
 * decides which delegate callback follows.
 */
#include "platform/bluetooth/central_manager.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/foundation/log.h"
#include "platform/foundation/uuid.h"

namespace platform::bluetooth {
namespace {

// Peripheral identifiers are stored upper-cased, so "ab12…" and "AB12…" name one map entry. The
// char is cast to unsigned char because std::toupper is undefined for negative values other than
// EOF.
std::string UpperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// An empty filter matches every advertisement. Otherwise one filter UUID found among the
// advertised services is enough: with filter {1122, ABCD} and services {ABCD}, the result is true.
bool Advertises(const AdvertisementData& data, const std::vector<Uuid>& filter) {
  if (filter.empty()) return true;
  return std::any_of(filter.begin(), filter.end(), [&](const Uuid& wanted) {
    return std::find(data.service_uuids.begin(), data.service_uuids.end(), wanted) !=
           data.service_uuids.end();
  });
}

// A peripheral the central must not forget: someone besides the central holds it, or it has a
// link or is getting or leaving one. (Only the central's map hands out new holders, under its
// lock, so a count of one stays one while the map is trimmed.)
bool InUse(const std::shared_ptr<Peripheral>& peripheral) {
  // This is handed to LruMap::Put as the test for entries that trimming must skip. The map's own
  // copy accounts for one use, so a count above one means someone else holds the peripheral.
  return peripheral.use_count() > 1 || peripheral->state() != PeripheralState::kDisconnected;
}

}  // namespace

// Moves every radio report onto the central's queue; reports that outlive the central are dropped.
class CentralManager::Events : public RadioObserver {
 public:
  // Holding the central weakly keeps queued reports from extending its life. The queue is shared
  // so that posting still works after the central is gone.
  Events(std::weak_ptr<CentralManager> central, std::shared_ptr<dispatch::DispatchQueue> queue)
      : central_(std::move(central)), queue_(std::move(queue)) {}

  void OnStateChanged(CentralState state) override {
    Post([state](CentralManager& central) { central.HandleStateChanged(state); });
  }
  void OnAdvertisement(const std::string& peripheral, const std::string& name,
                       const AdvertisementData& data, int rssi) override {
    // The identifier is upper-cased here, before queuing, so every Handle method looks it up in
    // the form the map stores. The name, data and RSSI are captured by value because the handler
    // runs later.
    Post([id = UpperCase(peripheral), name, data, rssi](CentralManager& central) {
      central.HandleAdvertisement(id, name, data, rssi);
    });
  }
  void OnConnected(const std::string& peripheral) override {
    Post([id = UpperCase(peripheral)](CentralManager& central) { central.HandleConnected(id); });
  }
  void OnConnectFailed(const std::string& peripheral, const Error& error) override {
    Post([id = UpperCase(peripheral), error](CentralManager& central) {
      central.HandleConnectFailed(id, error);
    });
  }
  void OnDisconnected(const std::string& peripheral, const std::optional<Error>& error) override {
    Post([id = UpperCase(peripheral), error](CentralManager& central) {
      central.HandleDisconnected(id, error);
    });
  }
  void OnServicesDiscovered(const std::string& peripheral, const std::vector<Uuid>& services,
                            const std::optional<Error>& error) override {
    // Services and the error are copied into the task, since the radio's references need not live
    // until the queue runs it.
    PostToPeripheral(peripheral, [services, error](Peripheral& p) {
      p.HandleServicesDiscovered(services, error);
    });
  }
  void OnCharacteristicsDiscovered(const std::string& peripheral, const Uuid& service,
                                   const std::vector<CharacteristicInfo>& characteristics,
                                   const std::optional<Error>& error) override {
    PostToPeripheral(peripheral, [service, characteristics, error](Peripheral& p) {
      p.HandleCharacteristicsDiscovered(service, characteristics, error);
    });
  }
  void OnNotifyStateChanged(const std::string& peripheral, const Uuid& service,
                            const Uuid& characteristic, bool enabled,
                            const std::optional<Error>& error) override {
    PostToPeripheral(peripheral, [service, characteristic, enabled, error](Peripheral& p) {
      p.HandleNotifyStateChanged(service, characteristic, enabled, error);
    });
  }
  void OnWriteAcknowledged(const std::string& peripheral, const Uuid& service,
                           const Uuid& characteristic, const std::optional<Error>& error) override {
    PostToPeripheral(peripheral, [service, characteristic, error](Peripheral& p) {
      p.HandleWriteAcknowledged(service, characteristic, error);
    });
  }
  void OnNotification(const std::string& peripheral, const Uuid& service,
                      const Uuid& characteristic, const Bytes& value) override {
    PostToPeripheral(peripheral, [service, characteristic, value](Peripheral& p) {
      p.HandleNotification(service, characteristic, value);
    });
  }
  void OnRssiRead(const std::string& peripheral, int rssi,
                  const std::optional<Error>& error) override {
    PostToPeripheral(peripheral, [rssi, error](Peripheral& p) { p.HandleRssiRead(rssi, error); });
  }
  // Behind the reports posted so far, whether or not the central still exists.
  void WhenHandled(std::function<void()> handled) override {
    // This goes straight to the queue rather than through Post, so it needs no live central and
    // still runs after the central is destroyed.
    queue_->Async([handled = std::move(handled)] { handled(); });
  }

 private:
  template <typename Handler>
  void Post(Handler handler) {
    // The weak pointer is locked when the task runs, not when it is posted. If the central died in
    // between, the handler is skipped. Otherwise the locked pointer keeps the central alive for
    // the whole handler.
    queue_->Async([central = central_, handler = std::move(handler)] {
      if (std::shared_ptr<CentralManager> locked = central.lock()) handler(*locked);
    });
  }

  // GATT reports count only for a peripheral that is connected when they arrive.
  template <typename Handler>
  void PostToPeripheral(const std::string& peripheral, Handler handler) {
    // The lookup happens when the task runs. A disconnect handled earlier on the queue therefore
    // makes every later GATT report for that peripheral drop here. FindPeripheral also marks the
    // peripheral as recently seen.
    Post([id = UpperCase(peripheral), handler = std::move(handler)](CentralManager& central) {
      std::shared_ptr<Peripheral> found = central.FindPeripheral(id);
      if (found && found->state() == PeripheralState::kConnected) handler(*found);
    });
  }

  // The weak pointer is fixed at construction; every Post copies it into the queued task.
  const std::weak_ptr<CentralManager> central_;
  const std::shared_ptr<dispatch::DispatchQueue> queue_;
};

// The constructor is private, so the central is built with new inside a shared_ptr. Events is made
// afterwards because it needs a weak pointer to the finished central. The radio is started last,
// once the observer it is handed exists.
std::shared_ptr<CentralManager> CentralManager::Create(
    std::shared_ptr<Radio> radio, CentralManagerDelegate* delegate,
    std::shared_ptr<dispatch::DispatchQueue> queue, CentralOptions options) {
  // A null queue falls back to the main queue, so queue_ is never null after Create.
  if (!queue) queue = dispatch::DispatchQueue::Main();
  std::shared_ptr<CentralManager> central(
      new CentralManager(std::move(radio), delegate, std::move(queue), std::move(options)));
  // events_ is the owning reference to the observer; the radio receives the same shared pointer
  // through Start.
  central->events_ = std::make_shared<Events>(central, central->queue_);
  central->radio_->Start(central->events_);
  return central;
}

CentralManager::CentralManager(std::shared_ptr<Radio> radio, CentralManagerDelegate* delegate,
                               std::shared_ptr<dispatch::DispatchQueue> queue,
                               CentralOptions options)
    : radio_(std::move(radio)),
      queue_(std::move(queue)),
      options_(std::move(options)),
      delegate_(delegate) {}

CentralState CentralManager::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

bool CentralManager::is_scanning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return scanning_;
}

void CentralManager::set_delegate(CentralManagerDelegate* delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = delegate;
}

// The pointer is read under the lock because set_delegate may run on any thread. Callers then use
// it outside the lock.
CentralManagerDelegate* CentralManager::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_;
}

// Returns nullptr for an identifier that was never added or has been trimmed; the map's Use also
// refreshes the entry's recency.
std::shared_ptr<Peripheral> CentralManager::FindPeripheral(const std::string& identifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Peripheral>* found = peripherals_.Use(identifier);
  return found ? *found : nullptr;
}

// The lookup and insertion share one lock. Two concurrent calls for a new identifier therefore get
// the same object rather than two.
std::shared_ptr<Peripheral> CentralManager::FindOrAddPeripheral(const std::string& identifier,
                                                                const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::shared_ptr<Peripheral>* found = peripherals_.Use(identifier)) return *found;
  // Adding may trim the least recently seen entry that InUse does not protect. The new peripheral
  // is returned from the map.
  return peripherals_.Put(
      identifier, std::shared_ptr<Peripheral>(new Peripheral(identifier, name, radio_)), InUse);
}

// The delegate is read when the task runs, not when it is posted, so a set_delegate in between is
// honoured. If the central or the delegate is gone by then, nothing is called.
template <typename Handler>
void CentralManager::PostToDelegate(Handler handler) {
  queue_->Async([weak = weak_from_this(), handler = std::move(handler)] {
    std::shared_ptr<CentralManager> self = weak.lock();
    if (!self) return;
    if (CentralManagerDelegate* d = self->delegate()) handler(*self, *d);
  });
}

// A second scan replaces the filter rather than adding to it. The radio is told only after the
// lock is released.
void CentralManager::ScanForPeripherals(const std::vector<Uuid>& services) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != CentralState::kPoweredOn) {
      foundation::SystemLogf("[bluetooth] scan ignored: central in state %d",
                             static_cast<int>(state_));
      return;
    }
    scanning_ = true;
    scan_filter_ = services;
  }
  radio_->SetScanning(true);
}

// std::exchange yields the old flag, so the radio is told to stop once per scan. Repeated StopScan
// calls, or one without a scan, reach the radio zero times.
void CentralManager::StopScan() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!std::exchange(scanning_, false)) return;
  }
  radio_->SetScanning(false);
}

// The state is read twice without holding the lock across both reads; the second read serves only
// the log line.
void CentralManager::Connect(const std::shared_ptr<Peripheral>& peripheral) {
  if (state() != CentralState::kPoweredOn) {
    foundation::SystemLogf("[bluetooth] connect to %s ignored: central in state %d",
                           peripheral->identifier().c_str(), static_cast<int>(state()));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A peripheral the map no longer keeps, for example one trimmed earlier, is put back.
    // Otherwise the radio's reports for its identifier would find nothing and be dropped.
    if (!peripherals_.Use(peripheral->identifier())) {
      peripherals_.Put(peripheral->identifier(), peripheral, InUse);
    }
  }
  // Only a disconnected peripheral starts a connection. A connecting or connected one is left
  // alone with no log; a disconnecting one is logged and ignored.
  if (peripheral->TransitionFrom({PeripheralState::kDisconnected}, PeripheralState::kConnecting)) {
    radio_->Connect(peripheral->identifier());
  } else if (peripheral->state() == PeripheralState::kDisconnecting) {
    foundation::SystemLogf("[bluetooth] connect to %s ignored: still disconnecting",
                           peripheral->identifier().c_str());
  }
}

// Connecting or connected peripherals become disconnecting, and the radio's disconnect report
// supplies the callback. A disconnected peripheral gets a posted callback with no error, so the
// delegate always hears exactly once.
void CentralManager::CancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) {
  if (peripheral->TransitionFrom({PeripheralState::kConnecting, PeripheralState::kConnected},
                                 PeripheralState::kDisconnecting)) {
    radio_->Disconnect(peripheral->identifier());  // answered by OnDisconnected
  } else if (peripheral->state() == PeripheralState::kDisconnected) {
    // The callback is posted rather than called, so it arrives on the queue after this call
    // returns, as the radio-driven case does.
    PostToDelegate([peripheral](CentralManager& self, CentralManagerDelegate& d) {
      d.DidDisconnectPeripheral(self, peripheral, std::nullopt);
    });
  }
  // Disconnecting already: the pending disconnection is the callback.
}

// Identifiers that are not UUID strings are skipped. The central's own entries are tried first;
// only then is the radio asked, and an identifier it does not know is left out. Results keep the
// input order, and a repeated identifier yields the same object twice.
std::vector<std::shared_ptr<Peripheral>> CentralManager::RetrievePeripherals(
    const std::vector<std::string>& identifiers) {
  std::vector<std::shared_ptr<Peripheral>> found;
  for (const std::string& text : identifiers) {
    if (!foundation::IsUuidString(text)) continue;
    std::string identifier = UpperCase(text);
    std::shared_ptr<Peripheral> peripheral = FindPeripheral(identifier);
    if (!peripheral) {
      std::optional<std::string> name = radio_->KnownPeripheralName(identifier);
      if (name) peripheral = FindOrAddPeripheral(identifier, *name);
    }
    if (peripheral) found.push_back(std::move(peripheral));
  }
  return found;
}

// Peripherals are retrieved now, on the caller's thread, and delivered later on the queue. An
// empty result is still delivered.
void CentralManager::RestoreState(const std::vector<std::string>& identifiers) {
  if (options_.restore_identifier.empty()) {
    foundation::SystemLog("[bluetooth] state restoration ignored: no restore identifier");
    return;
  }
  RestoredState restored{RetrievePeripherals(identifiers)};
  PostToDelegate([restored](CentralManager& self, CentralManagerDelegate& d) {
    d.WillRestoreState(self, restored);
  });
}

// Known peripherals are copied out under the lock, so their transitions and the delegate calls
// happen without holding it.
void CentralManager::HandleStateChanged(CentralState state) {
  std::vector<std::shared_ptr<Peripheral>> known;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
    // Only the flag is cleared; the filter stays. A scan must be asked for again once the radio is
    // back on.
    if (state != CentralState::kPoweredOn) scanning_ = false;
    peripherals_.ForEach([&](const std::string&, const std::shared_ptr<Peripheral>& peripheral) {
      known.push_back(peripheral);
    });
  }
  foundation::SystemLogf("[bluetooth] central state %d", static_cast<int>(state));
  // Leaving the powered-on state ends every link; the delegate learns the state first.
  std::vector<std::pair<std::shared_ptr<Peripheral>, std::optional<Error>>> dropped;
  // This applies to every state other than powered-on, and each one reports the kPoweredOff error
  // code, including resetting and unauthorized.
  if (state != CentralState::kPoweredOn) {
    for (const auto& peripheral : known) {
      std::optional<PeripheralState> before =
          peripheral->TransitionFrom({PeripheralState::kConnecting, PeripheralState::kConnected,
                                      PeripheralState::kDisconnecting},
                                     PeripheralState::kDisconnected);
      if (!before) continue;
      std::optional<Error> error;
      // A peripheral that was disconnecting gets no error because this callback answers its
      // cancel. Connecting and connected peripherals get the power error.
      if (*before != PeripheralState::kDisconnecting) {
        error = Error{ErrorCode::kPoweredOff, "the radio left the powered-on state"};
      }
      dropped.emplace_back(peripheral, error);
    }
  }
  // The delegate is read once, so the state callback and every disconnect of this event go to the
  // same delegate. With no delegate, the transitions above still happen silently.
  CentralManagerDelegate* d = delegate();
  if (!d) return;
  d->DidUpdateState(*this);
  for (const auto& [peripheral, error] : dropped) {
    d->DidDisconnectPeripheral(*this, peripheral, error);
  }
}

// The flag and filter are checked on the queue when the report is handled. Advertisements queued
// before StopScan are therefore dropped, and filtered-out ones never enter the map.
void CentralManager::HandleAdvertisement(const std::string& identifier, const std::string& name,
                                         const AdvertisementData& data, int rssi) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!scanning_ || !Advertises(data, scan_filter_)) return;
  }
  std::shared_ptr<Peripheral> peripheral = FindOrAddPeripheral(identifier, name);
  // An empty advertised name keeps the name already known instead of erasing it.
  if (!name.empty()) peripheral->set_name(name);
  if (CentralManagerDelegate* d = delegate()) {
    d->DidDiscoverPeripheral(*this, peripheral, data, rssi);
  }
}

// Only connecting becomes connected. A peripheral that is not kept, or that is already
// disconnecting after a cancel, gets no connect callback.
void CentralManager::HandleConnected(const std::string& identifier) {
  std::shared_ptr<Peripheral> peripheral = FindPeripheral(identifier);
  if (!peripheral ||
      !peripheral->TransitionFrom({PeripheralState::kConnecting}, PeripheralState::kConnected)) {
    return;  // cancelled meanwhile: the disconnection follows
  }
  if (CentralManagerDelegate* d = delegate()) d->DidConnectPeripheral(*this, peripheral);
}

// From disconnecting, the failure reaches the delegate as the cancel's disconnect with no error.
// From any other state than connecting or disconnecting, nothing is reported.
void CentralManager::HandleConnectFailed(const std::string& identifier, const Error& error) {
  std::shared_ptr<Peripheral> peripheral = FindPeripheral(identifier);
  if (!peripheral) return;
  std::optional<PeripheralState> before =
      peripheral->TransitionFrom({PeripheralState::kConnecting, PeripheralState::kDisconnecting},
                                 PeripheralState::kDisconnected);
  if (!before) return;
  CentralManagerDelegate* d = delegate();
  if (!d) return;
  if (*before == PeripheralState::kConnecting) {
    d->DidFailToConnectPeripheral(*this, peripheral, error);
  } else {
    d->DidDisconnectPeripheral(*this, peripheral, std::nullopt);  // the cancel's callback
  }
}

// Example: a link loss report is in flight when CancelPeripheralConnection moves the peripheral to
// disconnecting. When the report is handled, the delegate gets the disconnect with no error, and
// the loss is only logged.
void CentralManager::HandleDisconnected(const std::string& identifier,
                                        const std::optional<Error>& error) {
  std::shared_ptr<Peripheral> peripheral = FindPeripheral(identifier);
  if (!peripheral) return;
  std::optional<PeripheralState> before = peripheral->TransitionFrom(
      {PeripheralState::kConnecting, PeripheralState::kConnected, PeripheralState::kDisconnecting},
      PeripheralState::kDisconnected);
  if (!before) return;  // already reported (a power change came first)
  foundation::SystemLogf("[bluetooth] %s disconnected, error: %s", identifier.c_str(),
                         DescribeError(error).c_str());
  std::optional<Error> reported = *before == PeripheralState::kDisconnecting ? std::nullopt : error;
  if (CentralManagerDelegate* d = delegate()) {
    d->DidDisconnectPeripheral(*this, peripheral, reported);
  }
}

}  // namespace platform::bluetooth
