// SPDX-FileCopyrightText: 2026 qvfilters developers
// SPDX-License-Identifier: Apache-2.0
// The request rules of request_policy.h, over PAPPL's public interface.
#include "request_policy.h"
#include "waiting_jobs.h"

#include <cstring>
#include <string_view>

#include "app.h"
#include "device_policy.h"
#include "text_check.h"

namespace qvapp {
namespace {

// The bound of an attribute's values in octets; 0: none.
std::size_t max_octets(ipp_attribute_t *attr) {
  // The value tag picks the bound, so a member inside a collection gets the same limit as an
  // attribute of the request itself.
  switch (ippGetValueTag(attr)) {
  case IPP_TAG_NAME:
  case IPP_TAG_NAMELANG: {
    // An attribute without a name is not taken for job-name, so its values stay bounded.
    const char *name = ippGetName(attr);
    // PAPPL cuts a longer job name to name(MAX) itself.
    return name != nullptr && std::strcmp(name, "job-name") == 0 ? 0 : kMaxNameOctets;
  }
  case IPP_TAG_TEXT:
  case IPP_TAG_TEXTLANG:
    return kMaxTextOctets;
  default:
    return 0;
  }
}

// Integers, enums, dates and other tags outside this list carry nothing for attribute_fault to
// scan and pass unchecked.
bool is_string(ipp_tag_t tag) {
  return tag == IPP_TAG_TEXT || tag == IPP_TAG_NAME || tag == IPP_TAG_TEXTLANG || tag == IPP_TAG_NAMELANG ||
         tag == IPP_TAG_KEYWORD || tag == IPP_TAG_URI || tag == IPP_TAG_URISCHEME || tag == IPP_TAG_CHARSET ||
         tag == IPP_TAG_LANGUAGE || tag == IPP_TAG_MIMETYPE;
}

// What is wrong with one of the attribute's values (or a member's, in a collection).
const char *attribute_fault(ipp_attribute_t *attr) {
  const ipp_tag_t tag = ippGetValueTag(attr);
  const int count = ippGetCount(attr);
  for (int i = 0; i < count; ++i) {
    // Members are checked by their own tags, to whatever depth collections nest. Each collection
    // keeps its own iteration position, so this walk does not disturb the caller's walk over the
    // request.
    if (tag == IPP_TAG_BEGIN_COLLECTION) {
      ipp_t *collection = ippGetCollection(attr, i);
      for (ipp_attribute_t *member = ippFirstAttribute(collection); member != nullptr;
           member = ippNextAttribute(collection))
        if (const char *fault = attribute_fault(member))
          return fault;
    } else if (is_string(tag)) {
      const char *value = ippGetString(attr, i, nullptr);
      // A null value counts as empty, because a string_view must not be built from a null pointer.
      const std::string_view text = value != nullptr ? value : "";
      const bool free_text = tag == IPP_TAG_TEXT || tag == IPP_TAG_NAME || tag == IPP_TAG_TEXTLANG ||
                             tag == IPP_TAG_NAMELANG;
      // A fault found here counts for names and texts only. Keywords, URIs and the rest are held
      // just to the control character scan below.
      if (const char *fault = text_fault(text, max_octets(attr)); fault != nullptr && free_text)
        return fault;
      // The cast matters where char is signed: the UTF-8 byte 0xC3 would compare as -61 and be
      // refused as a control character. Tab and newline are refused too.
      for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          return "control character";
    }
  }
  return nullptr;
}

} // namespace

bool refuse_unsafe_text(pappl_client_t *client) {
  ipp_t *request = papplClientGetRequest(client);
  for (ipp_attribute_t *attr = ippFirstAttribute(request); attr != nullptr; attr = ippNextAttribute(request)) {
    const char *fault = attribute_fault(attr);
    if (fault == nullptr)
      continue;
    // A fault inside a collection is reported under the outer attribute's name, since
    // attribute_fault returns only the reason.
    const char *name = ippGetName(attr) != nullptr ? ippGetName(attr) : "(unnamed)";
    papplLogClient(client, PAPPL_LOGLEVEL_WARN, "Refused %s: a value of \"%s\" has a %s.",
                   ippOpString(ippGetOperation(request)), name, fault);
    papplClientRespondIPP(client, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES, "Bad \"%s\" value: %s.", name, fault);
    // Not the value itself: it may be longer than a response can carry.
    ippAddOutOfBand(papplClientGetResponse(client), IPP_TAG_UNSUPPORTED_GROUP, IPP_TAG_UNSUPPORTED_VALUE, name);
    return true;
  }
  return false;
}

bool refuse_queue_control(pappl_client_t *client) {
  const ipp_op_t op = papplClientGetOperation(client);
  if (op != IPP_OP_DISABLE_PRINTER && op != IPP_OP_ENABLE_PRINTER)
    return false;
  const http_status_t status = papplClientIsAuthorized(client);
  // HTTP_STATUS_CONTINUE is PAPPL's answer for an authorised client; any other status is passed on
  // as the HTTP response, so that a 401 can make the client ask for credentials.
  if (status == HTTP_STATUS_CONTINUE)
    return false;
  papplClientRespond(client, status, /*content_encoding*/ nullptr, /*type*/ nullptr, /*last_modified*/ 0, /*length*/ 0);
  return true;
}

bool refuse_disallowed_device(pappl_client_t *client, const std::string &file_device_root) {
  if (papplClientGetOperation(client) != IPP_OP_CREATE_PRINTER ||
      papplClientIsAuthorized(client) != HTTP_STATUS_CONTINUE)
    return false;
  ipp_t *request = papplClientGetRequest(client);
  // A missing attribute, or one that is not a URI, gives null here, and the request then goes on
  // to PAPPL.
  const char *uri = ippGetString(ippFindAttribute(request, "smi55357-device-uri", IPP_TAG_URI), 0, nullptr);
  std::string why;
  if (uri == nullptr || device_allowed(uri, file_device_root, why))
    return false;
  papplLogClient(client, PAPPL_LOGLEVEL_ERROR, "Create-Printer refused: %s.", why.c_str());
  // The driver callback would refuse it too, but PAPPL could then only blame the driver.
  papplClientRespondIPP(client, IPP_STATUS_ERROR_NOT_POSSIBLE, "Device '%s' may not be used: %s.", uri, why.c_str());
  ippAddString(papplClientGetResponse(client), IPP_TAG_UNSUPPORTED_GROUP, IPP_TAG_URI, "smi55357-device-uri", nullptr,
               uri);
  return true;
}

bool request_policy_callback(pappl_client_t *client, void *data) {
  const App *app = static_cast<const App *>(data);
  // The first check that refuses has already answered the client, so the later ones must not run.
  // The text check comes first, so a device URI with a newline in it is refused before
  // refuse_disallowed_device could use it in a message.
  return refuse_unsafe_text(client) || refuse_queue_control(client) ||
         refuse_disallowed_device(client, app->file_device_root) || refuse_waiting_job(client, app->waiting);
}

} // namespace qvapp
