// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The "file" scheme's callbacks. PAPPL retries a device it cannot open every 5 s with the
// job processing and the queue stopped, which suits a printer that is switched off; a
// file: device that the rule refuses will not get better by waiting, so its open succeeds
// with no output and the job's first callback ends the job with the reason.
#include "file_device.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "device_policy.h"

namespace qvapp {
namespace {

struct FileOutput {
  int fd = -1;
};

std::string g_root; // set once before any device opens

// The devices the rule refused, with the reasons, from their open to their close.
std::mutex g_refused_mutex;
std::map<const pappl_device_t *, std::string> g_refused;

bool file_open(pappl_device_t *device, const char *device_uri, const char *name) {
  auto output = std::make_unique<FileOutput>();
  std::string why;
  output->fd = open_file_output(device_uri != nullptr ? device_uri : "", g_root, name != nullptr ? name : "", why);
  if (output->fd < 0) {
    papplDeviceError(device, "Device refused: %s.", why.c_str());
    const std::lock_guard lock(g_refused_mutex);
    g_refused[device] = "The printer's device was refused: " + why + ".";
  }
  papplDeviceSetData(device, output.release());
  return true;
}

void file_close(pappl_device_t *device) {
  const std::unique_ptr<FileOutput> output(static_cast<FileOutput *>(papplDeviceGetData(device)));
  papplDeviceSetData(device, nullptr);
  if (output && output->fd >= 0)
    close(output->fd);
  const std::lock_guard lock(g_refused_mutex);
  g_refused.erase(device);
}

ssize_t file_write(pappl_device_t *device, const void *buffer, size_t bytes) {
  const auto *output = static_cast<FileOutput *>(papplDeviceGetData(device));
  if (output == nullptr || output->fd < 0) {
    errno = EIO;
    return -1;
  }
  const auto *data = static_cast<const char *>(buffer);
  size_t done = 0;
  while (done < bytes) {
    const ssize_t n = write(output->fd, data + done, bytes - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      papplDeviceError(device, "Unable to write to the file device: %s", std::strerror(errno));
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

} // namespace

void add_file_scheme(const std::string &root) {
  g_root = root;
  // PAPPL adds its own schemes at the first device call, unless some scheme is there by
  // then: asking about one of them first keeps its network and USB schemes, and then
  // the application's "file" replaces PAPPL's. Done once at start, this also keeps two
  // printers' first jobs from registering PAPPL's schemes at once from their threads.
  (void)papplDeviceIsSupported("socket://localhost");
  papplDeviceAddScheme("file", PAPPL_DEVTYPE_FILE, nullptr, file_open, file_close, nullptr, file_write, nullptr,
                       nullptr);
}

bool file_device_refused(pappl_device_t *device, std::string &why) {
  const std::lock_guard lock(g_refused_mutex);
  const auto found = g_refused.find(device);
  if (found == g_refused.end())
    return false;
  why = found->second;
  return true;
}

} // namespace qvapp
