/*
 * Wraps a completion function so it runs at most once. The first call takes the function out under
 * the mutex and runs it. Later calls only log a defect, and destruction without any call logs one
 * too.
 */
#include "platform/application/fetch_completion.h"

#include <utility>

#include "platform/foundation/log.h"

namespace platform::application {

std::shared_ptr<FetchCompletionHandler> FetchCompletionHandler::Create(Function function) {
  // Plain new is used because the constructor is private, and std::make_shared could not reach it.
  return std::shared_ptr<FetchCompletionHandler>(new FetchCompletionHandler(std::move(function)));
}

FetchCompletionHandler::FetchCompletionHandler(Function function)
    : function_(std::move(function)) {}

FetchCompletionHandler::~FetchCompletionHandler() {
  if (!called_) {
    foundation::SystemLogf("[Application] defect: %s dropped without a result",
                           Description().c_str());
  }
}

void FetchCompletionHandler::operator()(BackgroundFetchResult result) {
  Function function;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (called_) {
      foundation::SystemLogf("[Application] defect: %s called a second time (result %llu)",
                             Description().c_str(), static_cast<unsigned long long>(result));
      return;
    }
    called_ = true;
    // The function is moved out and then called after the lock is released, so it can call back
    // into this handler without deadlocking.
    function = std::move(function_);
  }
  if (function) function(result);
}

bool FetchCompletionHandler::called() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return called_;
}

std::string FetchCompletionHandler::Description() const {
  return foundation::StringPrintf("<completionHandler: %p>", static_cast<const void*>(this));
}

}  // namespace platform::application
