// The encrypted commands, passive-entry answers and whitelist operations of BLELogic.

#include <utility>

#include "ble/ble_logic.h"
#include "key_protocol/zebran.pb.h"

// Only calls the handler, so a null one is skipped. Each caller returns right after, which keeps
// every command to one answer.
void BLELogic::rejectCommand(CompletionHandler& completion, std::string_view error) {
  if (completion) completion({{"success", false}, {"error", error}});
}

// Two gates, in this order: the state must be 10, 11, 12 or 14, then both the phone's key and the
// session key must be present. Because the state is checked first, a wrong state logs only the
// wrong-state line even when keys are missing too.
bool BLELogic::CanSendEncrypted(const char* rejected_line) {
  if (!isValidSendingState(session_.state)) {
    Log("%s due to wrong state: %s", rejected_line,
        std::string(printState(session_.state)).c_str());
    return false;
  }
  // A sending state reached without a derived session key (a whitelist answer after a vehicle
  // change, say) must not encrypt under a zeroed key.
  if (!session_.hasLocalKey || !session_.hasSharedSecret) {
    Log("%s due to missing keys. Local Key %d. Derived keys: %d", rejected_line,
        session_.hasLocalKey, session_.hasSharedSecret);
    return false;
  }
  return true;
}

// Works in place on workBuffer: it checks the length, takes the next counter, encrypts the payload
// under the session key with that counter, and writes the signed frame over the same buffer. Any
// failure returns 0. In the tests a 2-byte RKE payload becomes a 34-byte frame.
size_t BLELogic::unencryptedToEncryptedProtobufs(uint64_t length) {
  // A missing VIN or account reads as an empty name; the counters are taken per VIN and account.
  const std::string_view vin = selectedVIN_ ? std::string_view(*selectedVIN_) : "";
  const std::string_view email = accountEmail_ ? std::string_view(*accountEmail_) : "";
  // Zero means there is nothing to encrypt, and a length beyond the work buffer cannot be in it.
  // Neither case takes a counter.
  if (length == 0 || length > PhoneKeySession::kWorkBufferSize) {
    Log("[DADOD Logic] ERROR: Payload of %zu bytes not encrypted", static_cast<size_t>(length));
    return 0;
  }

  // The counter is the GCM nonce: it is never used twice under one session key.
  uint32_t counter = 0;
  // Every outcome but kOk returns before encryption, so nothing is written and the caller reports
  // a transmission failure.
  switch (counters_.Take(vin, email, &counter)) {
    case MessageCounters::Outcome::kOk:
      break;
    case MessageCounters::Outcome::kReadFailed:
      Log("[DADOD Logic] ERROR: Could not read the stored message counter. Not sending");
      return 0;
    case MessageCounters::Outcome::kStoreFailed:
      Log("[DADOD Logic] ERROR: Could not store the next message counter. Not sending");
      return 0;
    case MessageCounters::Outcome::kExhausted:
      Log("[DADOD Logic] ERROR: Message counter exhausted. Not sending");
      return 0;
  }

  EncryptionResult encrypted;
  const CryptoError result =
      OVCrypto::encryptAESGCM(session_.workBuffer.data(), static_cast<int32_t>(length), &encrypted,
                              session_.sessionKey.data(), counter);
  // GCM keeps the plaintext's length, so a ciphertext of any other size is treated as a failed
  // encryption.
  if (result != CryptoError::kSuccess || encrypted.ciphertext.size() != length) {
    Log("[DADOD Logic] ERROR: Encryption failed: %s. Not sending",
        std::string(getCryptoError(result)).c_str());
    return 0;
  }
  // The ciphertext sits in its own buffer, so the frame may overwrite the plaintext in workBuffer.
  // A frame larger than the buffer gives 0.
  const size_t frame_length = encodeSignedMessageFrame(
      SIGNATURE_TYPE_AES_GCM, encrypted.ciphertext.data(), encrypted.ciphertext.size(),
      encrypted.tag.data(), counter, session_.workBuffer.data(), session_.localKeyId.data(),
      PhoneKeySession::kWorkBufferSize);
  platform::security::SecureClear(encrypted.ciphertext);
  if (frame_length == 0) {
    Log("[DADOD Logic] ERROR: Signed frame does not fit. Not sending");
    return 0;
  }
  Log("[DADOD Logic] Signed Protobuf. IV %i. Length %zu. KeyID: %s", static_cast<int>(counter),
      frame_length, formatArray(session_.localKeyId).c_str());
  // The transport learns the counter only for a frame that was built; the tests read it back as
  // the session counter.
  transport_->sendCryptoInitializationVectorUpdate(counter);
  return frame_length;
}

// ---- Keyless-entry actions ----

void BLELogic::sendRKEAction(int32_t action, CompletionHandler completion) {
  PhoneKeyTransport::NameCompletion(completion, "BLELogic.sendRKEAction");
  // The completion is handed to OnSession apart from the task, so it is answered
  // "PHONE_KEY_NOT_CONNECTED" if the object is gone before the task runs.
  OnSession(std::move(completion), [action](BLELogic& self, CompletionHandler answer) {
    self.SendRKEActionOnSession(action, std::move(answer));
  });
}

// Any gate failure, a wrong state included, is answered "PHONE_KEY_NOT_ON_WHITELIST". A counter,
// encryption or framing failure is answered "PHONE_KEY_TRANSMISSION_FAILURE".
void BLELogic::SendRKEActionOnSession(int32_t action, CompletionHandler completion) {
  if (!CanSendEncrypted("[DADOD Logic] ERROR: Rejected RKE action")) {
    rejectCommand(completion, "PHONE_KEY_NOT_ON_WHITELIST");
    return;
  }
  const size_t payload_length =
      encodeRKEAction(static_cast<RKEAction_E>(action), session_.workBuffer.data(),
                      PhoneKeySession::kWorkBufferSize);
  const size_t frame_length = unencryptedToEncryptedProtobufs(payload_length);
  if (frame_length == 0) {
    rejectCommand(completion, "PHONE_KEY_TRANSMISSION_FAILURE");
    return;
  }
  Log("[DADOD Logic] Sending Encrypted RKE Action. %zu bytes", frame_length);
  Send(frame_length, std::move(completion));
}

// ---- Passive entry ----

void BLELogic::sendAuthenticationResponse(int32_t level) {
  OnSession([level](BLELogic& self) { self.SendAuthenticationResponseOnSession(level); });
}

// There is no completion: the answer is prompted by the vehicle's request, so each refusal here is
// only logged.
void BLELogic::SendAuthenticationResponseOnSession(int32_t level) {
  if (!CanSendEncrypted("[DADOD Logic] ERROR. Rejected sendAuthenticationResponse")) return;
  const size_t payload_length =
      encodeAuthenticationResponse(static_cast<AuthenticationLevel_E>(level),
                                   session_.workBuffer.data(), PhoneKeySession::kWorkBufferSize);
  const size_t frame_length = unencryptedToEncryptedProtobufs(payload_length);
  if (frame_length == 0) return;
  // Counted only for answers that go out.
  if (level == AUTHENTICATION_LEVEL_UNLOCK) {
    client_->trackGAEvent("passive_unlock_sent", "phone_key", std::nullopt, std::nullopt);
  } else if (level == AUTHENTICATION_LEVEL_DRIVE) {
    client_->trackGAEvent("drive_auth_sent", "phone_key", std::nullopt, std::nullopt);
  }
  Log("[DADOD Logic] Sending Encrypted Auth Response. %zu bytes", frame_length);
  Send(frame_length, nullptr);
}

// ---- Whitelist ----

void BLELogic::whitelistPublicKeyOperation(int32_t operation, CompletionHandler completion) {
  PhoneKeyTransport::NameCompletion(completion, "BLELogic.whitelistPublicKeyOperation");
  OnSession(std::move(completion), [operation](BLELogic& self, CompletionHandler answer) {
    self.WhitelistOperationOnSession(operation, std::move(answer));
  });
}

void BLELogic::addToWhitelist(CompletionHandler completion) {
  whitelistPublicKeyOperation(kWhitelistOperationAdd, std::move(completion));
}

void BLELogic::removeFromWhitelist(CompletionHandler completion) {
  whitelistPublicKeyOperation(kWhitelistOperationRemove, std::move(completion));
}

// Unlike encrypted commands, idle is allowed too: a key not on the whitelist ends the set-up idle,
// and adding it is the way out.
void BLELogic::WhitelistOperationOnSession(int32_t operation, CompletionHandler completion) {
  if (session_.state != LOGIC_MANAGER_STATE_IDLE && !isValidSendingState(session_.state)) {
    Log("[DADOD Logic] ERROR: Rejected Whitelist operation due to wrong state: %s",
        std::string(printState(session_.state)).c_str());
    rejectCommand(completion, "PHONE_KEY_INVALID_STATE");
    return;
  }
  if (!session_.hasLocalKey) {
    Log("[DADOD Logic] ERROR: Rejected Whitelist operation due to keys not generated");
    rejectCommand(completion, "PHONE_KEY_NO_KEYS_CREATED");
    return;
  }
  const std::optional<OVCrypto::Bytes> key = OVCrypto::convertKeyToNSData(session_.localPublicKey);
  if (!key || key->empty()) {
    // An empty key would present nothing to the vehicle.
    Log("[DADOD Logic] ERROR: Rejected Whitelist operation due to empty public key");
    rejectCommand(completion, "PHONE_KEY_NO_KEYS_CREATED");
    return;
  }
  uint8_t* buffer = session_.workBuffer.data();
  // Only kWhitelistOperationRemove removes. Any other value adds the key with the four permissions
  // of kAddToWhitelistPermissionMask.
  const size_t payload_length =
      operation == kWhitelistOperationRemove
          ? encodeWhitelistRemoveKey(key->data(), key->size(), buffer,
                                     PhoneKeySession::kWorkBufferSize)
          : encodeWhitelistAddKey(key->data(), key->size(), kAddToWhitelistPermissionMask, buffer,
                                  PhoneKeySession::kWorkBufferSize);
  // Sent unencrypted as a presented key, with no tag, counter 0 and no key identifier, so no
  // message counter is taken. The frame is built over the payload; an add came to 88 bytes in the
  // tests.
  const size_t frame_length =
      encodeSignedMessageFrame(SIGNATURE_TYPE_PRESENT_KEY, buffer, payload_length, nullptr, 0,
                               buffer, nullptr, PhoneKeySession::kWorkBufferSize);
  Log("[DADOD Logic] Whitelist operation. %s. %zu bytes",
      std::string(printWhitelistOperation(operation)).c_str(), frame_length);
  Send(frame_length, std::move(completion));
}

void BLELogic::getWhitelistUpdate(CompletionHandler completion) {
  PhoneKeyTransport::NameCompletion(completion, "BLELogic.getWhitelistUpdate");
  OnSession(std::move(completion), [](BLELogic& self, CompletionHandler answer) {
    self.GetWhitelistUpdateOnSession(std::move(answer));
  });
}

// The key flags are reported before the state check, so even a rejected call updates them.
void BLELogic::GetWhitelistUpdateOnSession(CompletionHandler completion) {
  updateUIKeyStatus();
  if (session_.state != LOGIC_MANAGER_STATE_IDLE && !isValidSendingState(session_.state)) {
    Log("[DADOD Logic] ERROR: Rejected getWhitelistUpdate due to wrong state: %s",
        std::string(printState(session_.state)).c_str());
    rejectCommand(completion, "PHONE_KEY_INVALID_STATE");
    return;
  }
  getInformationRequest(INFORMATION_REQUEST_TYPE_GET_WHITELIST_INFO, std::move(completion));
}
