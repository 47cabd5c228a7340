#pragma once
// getDriveList: the drive enumeration runs on a worker of the runtime's pool; the callback gets
// (null, [drive records]) on the JavaScript thread, or (Error) when the enumeration failed.
#include <napi.h>

#include <vector>

#include "platform/drive_list.h"

namespace tidewell {

class DriveListWorker : public Napi::AsyncWorker {
 public:
  explicit DriveListWorker(const Napi::Function& callback);
  ~DriveListWorker() override = default;

 protected:
  void Execute() override;
  void OnOK() override;

 private:
  std::vector<platform::DeviceDescriptor> devices_;  // written by Execute, read by OnOK afterwards
};

// The function behind "getDriveList".
Napi::Value get_drive_list(const Napi::CallbackInfo& info);

// One drive record: 20 properties in a fixed order (see the .cpp).
Napi::Object PackDriveDescriptor(const platform::DeviceDescriptor& device, Napi::Env env);

}  // namespace tidewell
