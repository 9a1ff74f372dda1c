#pragma once

#include <cstdint>
#include <memory>

#include "platform/bridge/module.h"

// Script module "OVViewSnapshotter": one of the script's views as a JPEG picture in base64 text.
// Runs on the main queue, where the views are.
class OVViewSnapshotter : public platform::bridge::Module {
 public:
  using Json = platform::bridge::Json;

  std::shared_ptr<platform::dispatch::DispatchQueue> OwnMethodQueue() const override;
  void ExportMethods(platform::bridge::MethodTable& methods) override;

  // Resolves {"result": true, "value": base64 JPEG} or {"result": false, "value": null}: the
  // latter when no view has the tag, or nothing can be drawn (a view or a height of 0, a size
  // that is not finite, a picture too large).
  void generateBase64EncodedViewSnapshot(int64_t tag, double height, const Json& scaling,
                                         const Json& quality,
                                         const platform::bridge::Resolver& resolve,
                                         const platform::bridge::Rejecter& reject);

  // The picture's scale: the scaling as a 32-bit float when it lies from 0 to 1, else (and when
  // it is not a number) 0, the main screen's.
  static double ScaleFor(const Json& scaling);
  // The JPEG quality: quality / 100 as a 32-bit float, clamped to 0..1; not a number gives 1.
  static double CompressionQuality(const Json& quality);
};
