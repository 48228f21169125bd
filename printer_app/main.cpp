// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// qvlaser-printer-app: the QV Laser 4200 driver as an IPP Everywhere Printer Application.
// PAPPL's main loop gives the sub-commands and the web interface; the system callback
// here reads the server's options, the PPD and the saved state.
#include <pappl/pappl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <string>
#include <string_view>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "app.h"
#include "cups_options.h"
#include "device_policy.h"
#include "file_device.h"
#include "local_socket.h"
#include "pdf_pages.h"
#include "state_file.h"
#include "qv_app_config.h"
#include "qv_icons.h"
#include "request_policy.h"

namespace {

using qvapp::App;

constexpr char kProgram[] = "qvlaser-printer-app";
constexpr char kVersion[] = QV_APP_VERSION;
constexpr char kSystemName[] = "QV Laser Printer Application";
// Where root's clients and the system's server meet: root's sub-commands look for the
// socket in SNAP_COMMON when that is set. The packaged service, running as its own user,
// owns this directory and listens there alone.
constexpr char kRuntimeDir[] = "/run/qvlaser-printer-app";
constexpr int kMaxModuleTimeoutS = 86400;
constexpr long kMostMaxPages = 1000000;
constexpr int kMaxWaitingJobsPerClient = 10000;
constexpr int kMaxDocumentTimeoutS = 86400;
// How often jobs waiting for their documents are looked at: a job waits at most this much
// beyond document-timeout.
constexpr int kWaitingSweepS = 5;
constexpr int kMaxCompletedJobsLimit = 1000000;
// How often a failed state save is tried again, in seconds.
constexpr int kStateRetryS = 5;

App g_app;
pappl_pr_driver_t g_drivers[1] = {{qvapp::kDriverName, "QV Laser 4200", "", nullptr}};

std::string option(int num_options, cups_option_t *options, const char *name, const std::string &fallback = "") {
  const char *value = cupsGetOption(name, num_options, options);
  return value != nullptr ? value : fallback;
}

// A whole decimal number from `least` to `most`; -1 for anything else.
long number_in(const std::string &text, long least, long most) {
  char *end = nullptr;
  errno = 0;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || n < least || n > most)
    return -1;
  return n;
}

bool is_true(const std::string &value) { return value == "true" || value == "yes" || value == "on"; }

// A whole number option from 0 to max; an absent one leaves value as it is. False (and a
// message) for anything else.
bool number_option(int num_options, cups_option_t *options, const char *name, int max, const char *unit,
                   int &value) {
  const std::string text = option(num_options, options, name);
  if (text.empty())
    return true;
  const long number = number_in(text, 0, max);
  if (number < 0) {
    std::fprintf(stderr, "%s: bad %s \"%s\" (%s, 0 to %d)\n", kProgram, name, text.c_str(), unit, max);
    return false;
  }
  value = static_cast<int>(number);
  return true;
}

// Where a user's state lives when the options name none: the system's directories for
// root, the user's configuration directory otherwise.
std::string user_config_dir() {
  if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/')
    return xdg;
  const char *home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/tmp") + "/.config";
}

bool make_directories(const std::string &path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/')
      continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
  }
  return true;
}

pappl_loglevel_t log_level(const std::string &name) {
  static constexpr std::pair<std::string_view, pappl_loglevel_t> kLevels[] = {
      {"debug", PAPPL_LOGLEVEL_DEBUG}, {"info", PAPPL_LOGLEVEL_INFO},   {"warn", PAPPL_LOGLEVEL_WARN},
      {"error", PAPPL_LOGLEVEL_ERROR}, {"fatal", PAPPL_LOGLEVEL_FATAL},
  };
  for (const auto &[text, level] : kLevels)
    if (name == text)
      return level;
  return PAPPL_LOGLEVEL_INFO;
}

// server-options: a comma-separated list. TLS is off unless asked for: the server is
// meant for localhost and for clients on a trusted network, and plain ipp:// URIs keep
// CUPS queues and IPP tools working without certificates.
pappl_soptions_t server_options(const std::string &list) {
  pappl_soptions_t soptions = PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE | PAPPL_SOPTIONS_WEB_LOG |
                              PAPPL_SOPTIONS_NO_TLS;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos)
      end = list.size();
    const std::string_view word = std::string_view(list).substr(start, end - start);
    if (word == "tls")
      soptions &= ~static_cast<pappl_soptions_t>(PAPPL_SOPTIONS_NO_TLS);
    else if (word == "dnssd-host")
      soptions |= PAPPL_SOPTIONS_DNSSD_HOST;
    else if (word == "raw-socket")
      soptions |= PAPPL_SOPTIONS_RAW_SOCKET;
    else if (word == "web-remote")
      soptions |= PAPPL_SOPTIONS_WEB_REMOTE;
    else if (word == "web-security")
      soptions |= PAPPL_SOPTIONS_WEB_SECURITY;
    else if (word == "no-web-interface")
      soptions &= ~static_cast<pappl_soptions_t>(PAPPL_SOPTIONS_WEB_INTERFACE);
    start = end + 1;
  }
  return soptions;
}

// A .strings text ("key" = "text";) naming each vendor attribute ("bind-edge") and its
// values ("bind-edge.right") as the PPD labels them.
std::string vendor_strings(const qvapp::PrinterCaps &caps) {
  auto quoted = [](const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
      if (c == '"' || c == '\\')
        out += '\\';
      out += c;
    }
    return out + "\"";
  };
  std::string out;
  for (const qvapp::VendorOption &option : caps.vendor) {
    out += quoted(option.ipp) + " = " + quoted(option.text) + ";\n";
    for (size_t i = 0; i < option.choices.size() && i < option.texts.size(); ++i)
      out += quoted(option.ipp + "." + option.choices[i].ipp) + " = " + quoted(option.texts[i]) + ";\n";
  }
  return out;
}

pappl_system_t *system_callback(int num_options, cups_option_t *options, void *data) {
  auto *app = static_cast<App *>(data);
  const bool root = getuid() == 0;
  const std::string base = root ? "" : user_config_dir() + "/" + kProgram;

  const std::string ppd = option(num_options, options, "ppd-file", QV_APP_DEFAULT_PPD);
  std::string error;
  if (!qvapp::load_caps(ppd, app->caps, error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return nullptr;
  }
  g_drivers[0].description = app->caps.make_and_model.c_str();
  g_drivers[0].device_id = app->caps.device_id.c_str();

  const std::string spool = option(num_options, options, "spool-directory",
                                   root ? std::string("/var/spool/") + kProgram : base + ".d");
  app->state.set_path(option(num_options, options, "state-file",
                             root ? std::string("/var/lib/") + kProgram + ".state" : base + ".state"));
  if (!make_directories(spool)) {
    std::fprintf(stderr, "%s: cannot make the spool directory \"%s\": %s\n", kProgram, spool.c_str(),
                 std::strerror(errno));
    return nullptr;
  }
  // PAPPL writes the state file but makes no directory for it: without this every setting
  // would be lost at the next start.
  if (!make_directories(app->state.folder())) {
    std::fprintf(stderr, "%s: cannot make the state file's directory for \"%s\": %s\n", kProgram,
                 app->state.path().c_str(), std::strerror(errno));
    return nullptr;
  }
  const std::string port_text = option(num_options, options, "server-port");
  const int port = port_text.empty() ? 0 : std::atoi(port_text.c_str());
  if (!port_text.empty() && (port < 1 || port > 65535)) {
    std::fprintf(stderr, "%s: bad server-port \"%s\"\n", kProgram, port_text.c_str());
    return nullptr;
  }
  if (!number_option(num_options, options, "module-timeout", kMaxModuleTimeoutS, "seconds", app->module_timeout_s) ||
      !number_option(num_options, options, "waiting-jobs-per-client", kMaxWaitingJobsPerClient, "jobs",
                     app->waiting.per_client) ||
      !number_option(num_options, options, "document-timeout", kMaxDocumentTimeoutS, "seconds",
                     app->waiting.timeout_s) ||
      !number_option(num_options, options, "max-completed-jobs", kMaxCompletedJobsLimit, "jobs, 0 for no limit",
                     app->max_completed_jobs))
    return nullptr;
  // One server per state file: a second would hand out the same job ids and overwrite
  // the first one's saves.
  if (!app->state.lock(error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return nullptr;
  }
  const std::string max_pages_text = option(num_options, options, "max-pages");
  if (!max_pages_text.empty()) {
    app->max_pages = number_in(max_pages_text, 1, kMostMaxPages);
    if (app->max_pages < 0) {
      std::fprintf(stderr, "%s: bad max-pages \"%s\" (1 to %ld)\n", kProgram, max_pages_text.c_str(), kMostMaxPages);
      return nullptr;
    }
  }
  const bool private_server = is_true(option(num_options, options, "private-server"));
  app->private_server = private_server;
  const std::string log_file = option(num_options, options, "log-file", "-");

  // Administration needs an administrator (root, the server's own user, or a member of
  // admin-group, known by the domain socket's peer credentials or by a password that the
  // PAM service checks); file: devices need the one directory they may write in.
  if (const std::string dir = option(num_options, options, "file-device-directory");
      !dir.empty() && !qvapp::file_device_root(dir, app->file_device_root, error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return nullptr;
  }
  qvapp::add_file_scheme(app->file_device_root);
  const std::string admin_group = option(num_options, options, "admin-group");
  gid_t admin_gid = static_cast<gid_t>(-1);
  if (!admin_group.empty()) {
    const group *entry = getgrnam(admin_group.c_str());
    if (entry == nullptr) {
      std::fprintf(stderr, "%s: no group named \"%s\" (admin-group)\n", kProgram, admin_group.c_str());
      return nullptr;
    }
    admin_gid = entry->gr_gid;
  }
  // PAPPL takes any user with a valid password for an administrator when no group is named.
  const std::string auth_service = option(num_options, options, "auth-service");
  if (!auth_service.empty() && admin_group.empty()) {
    std::fprintf(stderr, "%s: auth-service needs admin-group, the group of the users it lets administer\n",
                 kProgram);
    return nullptr;
  }

  pappl_system_t *system = papplSystemCreate(
      server_options(option(num_options, options, "server-options")), kSystemName, port,
      private_server ? nullptr : "_print,_universal", spool.c_str(), log_file.c_str(),
      log_level(option(num_options, options, "log-level", "info")),
      auth_service.empty() ? nullptr : auth_service.c_str(), /*tls_only*/ false);
  if (system == nullptr) {
    std::fprintf(stderr, "%s: cannot create the printing system\n", kProgram);
    return nullptr;
  }
  if (!admin_group.empty())
    papplSystemSetAdminGroup(system, admin_group.c_str());
  // Every IPP request meets the application's rules before PAPPL handles it, and a change
  // that could not be saved is refused.
  papplSystemSetOperationCallback(
      system,
      [](pappl_client_t *client, void *data) {
        auto *state_app = static_cast<App *>(data);
        return qvapp::request_policy_callback(client, state_app) ||
               qvapp::refuse_unsaved_administration(client, &state_app->state);
      },
      app);
  // A private server (-o private-server=true) answers on the domain
  // socket alone unless it was given a port; any other listens on the network.
  if (!private_server || port > 0) {
    const std::string host = option(num_options, options, "listen-hostname");
    errno = 0;
    if (!papplSystemAddListeners(system, host.empty() ? nullptr : host.c_str())) {
      if (errno == EADDRINUSE)
        std::fprintf(stderr, "%s: cannot listen on %s:%d: the port is in use (another server runs there)\n",
                     kProgram, host.empty() ? "*" : host.c_str(), port);
      else
        std::fprintf(stderr, "%s: cannot listen on %s:%d\n", kProgram, host.empty() ? "*" : host.c_str(), port);
      papplSystemDelete(system);
      return nullptr;
    }
  }
  // The domain socket last: a client that finds it finds the port listening too.
  if (!qvapp::listen_locally(system, kProgram, admin_gid, error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    papplSystemDelete(system);
    return nullptr;
  }
  papplSystemSetPrinterDrivers(system, 1, g_drivers, qvapp::autoadd_callback, qvapp::create_callback,
                               qvapp::driver_callback, app);
  papplSystemAddTimerCallback(system, /*start*/ 0, kWaitingSweepS, qvapp::end_overdue_waiting_jobs, &app->waiting);
  papplSystemSetFooterHTML(system, "QV Laser 4200 Printer Application " QV_APP_VERSION);
  // The driver's own icons in every page's header and the browser's tab (PAPPL's are only
  // the fallback), and the product's name beside them.
  papplSystemAddResourceData(system, "/favicon.png", "image/png", kIcon_md, sizeof kIcon_md);
  papplSystemAddResourceData(system, "/navicon.png", "image/png", kIcon_sm, sizeof kIcon_sm);
  papplSystemAddLink(system, app->caps.make_and_model.c_str(), "/", PAPPL_LOPTIONS_NAVIGATION);
  // The vendor attributes' labels on the Printing Defaults page: the PPD's own texts.
  app->strings = vendor_strings(app->caps);
  if (!app->strings.empty())
    papplSystemAddStringsData(system, "/qvlaser-en.strings", "en", app->strings.c_str());
  pappl_version_t version{};
  papplCopyString(version.name, kProgram, sizeof version.name);
  papplCopyString(version.sversion, kVersion, sizeof version.sversion);
  papplSystemSetVersions(system, 1, &version);

  if (!papplSystemLoadState(system, app->state.path().c_str()))
    papplLog(system, PAPPL_LOGLEVEL_INFO, "No saved state in \"%s\"; starting without printers.",
             app->state.path().c_str());
  // The saved limit gives way to the server's option, and a longer saved history is cut.
  papplSystemIteratePrinters(
      system,
      [](pappl_printer_t *printer, void *data) {
        papplPrinterSetMaxCompletedJobs(printer, static_cast<App *>(data)->max_completed_jobs);
      },
      app);
  papplSystemCleanJobs(system);
  // Saved whole, before a change is answered (PAPPL's patched client loop calls this from
  // client threads too); a failed save is tried again until it succeeds.
  papplSystemSetSaveCallback(system, qvapp::save_state, &app->state);
  papplSystemAddTimerCallback(system, /*start*/ 0, kStateRetryS, qvapp::retry_state_save, &app->state);
  // Without a DNS-SD name PAPPL advertises nothing: a private server stays unannounced, and
  // so do its printers, the saved ones too (create_callback clears the names of those made
  // later). A state saved by one keeps no name, which a public server then takes back.
  char dnssd_name[256] = "";
  if (private_server) {
    papplSystemSetDNSSDName(system, nullptr);
    papplSystemIteratePrinters(
        system, [](pappl_printer_t *printer, void *) { papplPrinterSetDNSSDName(printer, nullptr); }, nullptr);
  }
  else if (papplSystemGetDNSSDName(system, dnssd_name, sizeof dnssd_name) == nullptr || dnssd_name[0] == '\0')
    papplSystemSetDNSSDName(system, kSystemName);
  return system;
}

// The drivers sub-command. papplMainloop would make a whole server to list them, with the
// server's listeners (on port 8000 and up), spool directory and saved state, although the
// list needs only the PPD: the program lists them itself. The words of the command line
// are read as papplMainloop reads them (an option letter that takes a value takes the
// next word); anything else is left to papplMainloop. -1 when the command is no plain
// "drivers", else the exit status.
int list_drivers(int argc, char *argv[]) {
  qv::CupsOptions options;
  std::vector<std::string_view> words;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--"))
      return -1;
    if (arg.size() < 2 || arg[0] != '-') {
      words.push_back(arg);
      continue;
    }
    if (std::string_view("dhjmnotuv").find(arg[1]) == std::string_view::npos)
      continue;
    if (++i >= argc)
      return -1;
    if (arg[1] == 'o')
      options.count = cupsParseOptions(argv[i], options.count, &options.options);
  }
  if (words.size() != 1 || words[0] != "drivers")
    return -1;
  qvapp::PrinterCaps caps;
  std::string error;
  if (!qvapp::load_caps(option(options.count, options.options, "ppd-file", QV_APP_DEFAULT_PPD), caps, error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 1;
  }
  const char *device_id = cupsGetOption("device-id", options.count, options.options);
  g_app.caps = caps;
  if (device_id != nullptr && qvapp::autoadd_callback(nullptr, nullptr, device_id, &g_app) == nullptr)
    return 0;
  std::printf("%s \"%s\" \"%s\"\n", qvapp::kDriverName, caps.make_and_model.c_str(), caps.device_id.c_str());
  return 0;
}

void usage(void *) {
  std::printf("Usage: %s SUB-COMMAND [OPTIONS] [FILES]\n"
              "Sub-commands: add, autoadd, cancel, default, delete, devices, drivers, jobs, modify, options,\n"
              "  printers, server, shutdown, status, submit.\n"
              "Server options (-o NAME=VALUE):\n"
              "  server-port=N          TCP port (default: one PAPPL chooses)\n"
              "  listen-hostname=NAME   listen on this address only (e.g. localhost)\n"
              "  state-file=PATH        printers, settings and jobs kept across restarts (and crashes)\n"
              "  max-completed-jobs=N   ended jobs each printer keeps in its history (default %d, 0 no limit)\n"
              "  spool-directory=PATH   where jobs are spooled\n"
              "  log-file=PATH          log file, '-' for standard error\n"
              "  log-level=LEVEL        debug, info, warn, error or fatal\n"
              "  private-server=BOOL    true: no DNS-SD, domain socket only unless a port is given\n"
              "  server-options=LIST    tls, dnssd-host, raw-socket, web-remote, web-security, no-web-interface\n"
              "  file-device-directory=DIR  the one directory file: devices may use (none: file: refused)\n"
              "  admin-group=GROUP      its members administer the server (besides root)\n"
              "  auth-service=NAME      PAM service checking passwords of network clients\n"
              "  ppd-file=PATH          the driver's PPD (default %s)\n"
              "  module-timeout=SECONDS end a job whose module gives no sign of life for this long\n"
              "                         (default %d, 0 for no limit)\n"
              "  waiting-jobs-per-client=N  Create-Job refused (server-error-too-many-jobs) while N jobs\n"
              "                         of the client's host wait for their documents (default %d, 0: no limit)\n"
              "  document-timeout=SECONDS  a job whose document has not come this long after its\n"
              "                         creation is ended (default %d, 0 for no limit)\n"
              "  max-pages=N            refuse a PDF whose page tree lists more pages (default %ld)\n",
              kProgram, qvapp::kDefaultMaxCompletedJobs, QV_APP_DEFAULT_PPD, qvapp::kDefaultModuleTimeoutS, qvapp::kDefaultWaitingJobsPerClient,
              qvapp::kDefaultDocumentTimeoutS, qvapp::kDefaultMaxPages);
}

} // namespace

int main(int argc, char *argv[]) {
  // The document reader that the server starts for each PDF job.
  if (argc > 1 && std::strcmp(argv[1], qvapp::kReadPdfCommand) == 0)
    return qvapp::read_pdf_main(argc, argv);
  if (const int status = list_drivers(argc, argv); status >= 0)
    return status;
  setenv("SNAP_COMMON", kRuntimeDir, /*overwrite*/ 0);
  return papplMainloop(argc, argv, kVersion, nullptr, 1, g_drivers, qvapp::autoadd_callback,
                       qvapp::driver_callback, /*subcmd_name*/ nullptr, /*subcmd_cb*/ nullptr, system_callback,
                       usage, &g_app);
}
