/*
 * Hands the list of storage devices to JavaScript without blocking its thread. The exported call
 * checks its argument and queues a worker, whose Execute scans the devices on a pool thread and
 * stores them in devices_. OnOK then runs on the JavaScript thread, turns each record into a plain
 * object and passes the array to the callback. Since OnOK starts only after Execute has ended,
 * devices_ needs no lock.
 */
#include "tidewell/drive_list_binding.h"

#include <cstdlib>
#include <string>

namespace tidewell {

using platform::DeviceDescriptor;
using platform::ListStorageDevices;
using platform::MountPoint;
namespace {

Napi::Value string_or_null(Napi::Env env, const std::string& text) {
  // An empty string stands for a missing fact in the descriptor, and JavaScript sees it as null.
  return text.empty() ? env.Null() : Napi::String::New(env, text);
}

// Tests point the enumeration at a fixture tree.
std::string drive_list_root() {
  const char* root = std::getenv("TIDEWELL_DRIVE_LIST_ROOT");
  return root ? std::string(root) : std::string();
}

}  // namespace

Napi::Object PackDriveDescriptor(const DeviceDescriptor& device, Napi::Env env) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("enumerator", Napi::String::New(env, device.enumerator));
  object.Set("busType", Napi::String::New(env, device.busType));
  object.Set("busVersion", string_or_null(env, device.busVersion));
  object.Set("device", Napi::String::New(env, device.device));
  object.Set("devicePath", string_or_null(env, device.devicePath));
  object.Set("raw", Napi::String::New(env, device.raw));
  object.Set("description", Napi::String::New(env, device.description));
  object.Set("error", string_or_null(env, device.error));
  // A JavaScript number is a double, so byte counts are exact up to 2^53.
  object.Set("size", Napi::Number::New(env, static_cast<double>(device.size)));
  object.Set("blockSize", Napi::Number::New(env, static_cast<double>(device.blockSize)));
  object.Set("logicalBlockSize", Napi::Number::New(env, static_cast<double>(device.logicalBlockSize)));
  Napi::Array mountpoints = Napi::Array::New(env, device.mountpoints.size());
  for (uint32_t i = 0; i < device.mountpoints.size(); ++i) {
    const MountPoint& mount = device.mountpoints[i];
    Napi::Object entry = Napi::Object::New(env);
    entry.Set("path", Napi::String::New(env, mount.path));
    entry.Set("label", Napi::String::New(env, mount.label));
    entry.Set("filesystemName", Napi::String::New(env, mount.filesystemName));
    mountpoints.Set(i, entry);
  }
  object.Set("mountpoints", mountpoints);
  object.Set("isReadOnly", Napi::Boolean::New(env, device.isReadOnly));
  object.Set("isSystem", Napi::Boolean::New(env, device.isSystem));
  object.Set("isVirtual", Napi::Boolean::New(env, device.isVirtual));
  object.Set("isRemovable", Napi::Boolean::New(env, device.isRemovable));
  object.Set("isCard", Napi::Boolean::New(env, device.isCard));
  object.Set("isSCSI", Napi::Boolean::New(env, device.isSCSI));
  object.Set("isUSB", Napi::Boolean::New(env, device.isUSB));
  object.Set("isUAS", Napi::Boolean::New(env, device.isUAS));
  return object;
}

// "generic" is the resource name that Node's async hooks see for this work.
DriveListWorker::DriveListWorker(const Napi::Function& callback) : Napi::AsyncWorker(callback, "generic") {}

void DriveListWorker::Execute() {
  try {
    // Runs off the JavaScript thread, so no Napi value may be created or read here; the results
    // stay plain C++ until OnOK.
    devices_ = ListStorageDevices(drive_list_root());
  } catch (const std::exception& e) {
    // A recorded error makes the worker call OnError instead of OnOK, and the callback then gets
    // the error as its first argument.
    SetError(e.what());
  }
}

void DriveListWorker::OnOK() {
  Napi::Env env = Env();
  Napi::HandleScope scope(env);
  Napi::Array drives = Napi::Array::New(env, devices_.size());
  for (uint32_t i = 0; i < devices_.size(); ++i) drives.Set(i, PackDriveDescriptor(devices_[i], env));
  // Follows Node's error-first convention: null says that the scan succeeded, and the array comes
  // second.
  Callback().Call({env.Null(), drives});
}

Napi::Value get_drive_list(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // A wrong argument throws to the caller at once, before any worker exists.
  if (info.Length() < 1 || !info[0].IsFunction()) throw Napi::TypeError::New(env, "(function) expected");
  // There is no delete to add here: a Napi::AsyncWorker destroys itself once its completion
  // callback has run.
  auto* worker = new DriveListWorker(info[0].As<Napi::Function>());
  worker->Queue();
  return env.Undefined();
}

}  // namespace tidewell
