/*
 * Routes a call given by service and method name to its registered handler and returns the
 * handler's result. A service has to be added before its methods, since a handler for an unknown
 * service is dropped without an error. Lookups are linear and match names exactly.
 */
#include "backend/shell/bridge.h"

#include "backend/base/log.h"

namespace kelvaro::shell {

void Bridge::addService(const std::string& name) {
  // Adding a name again changes nothing, so the methods it already has stay.
  if (!find(name)) services_.push_back(Service{name, {}});
}

void Bridge::addMethod(const std::string& service, const std::string& name, Handler h) {
  for (auto& s : services_) {
    if (s.name != service) continue;
    for (auto& m : s.methods) {
      if (m.first == name) {
        // The last handler registered for a name wins and keeps the earlier one's place in the
        // listing.
        m.second = std::move(h);
        return;
      }
    }
    s.methods.emplace_back(name, std::move(h));
    return;
  }
}

const Bridge::Service* Bridge::find(std::string_view name) const {
  for (const auto& s : services_)
    if (s.name == name) return &s;
  return nullptr;
}

base::Result<Json> Bridge::call(std::string_view service, std::string_view method, const Json& args) const {
  const Service* s = find(service);
  // A string_view need not end in a null, so its length is passed along with the pointer.
  if (!s) return base::fail(base::strf("unknown service \"%.*s\"", int(service.size()), service.data()));
  for (const auto& m : s->methods) {
    if (m.first != method) continue;
    // Methods answer errors as values; anything thrown is a fault of the method, reported as one
    // call's failure instead of ending the server thread.
    try {
      // An error the handler returns goes back unchanged and is not logged here.
      return m.second(args);
    } catch (const std::exception& e) {
      base::logf("bridge: %s.%s failed: %s", s->name.c_str(), m.first.c_str(), e.what());
      return base::fail(base::strf("%s.%s: internal error: %s", s->name.c_str(), m.first.c_str(), e.what()));
    } catch (...) {
      base::logf("bridge: %s.%s failed", s->name.c_str(), m.first.c_str());
      return base::fail(base::strf("%s.%s: internal error", s->name.c_str(), m.first.c_str()));
    }
  }
  return base::fail(base::strf("unknown method \"%s.%.*s\"", s->name.c_str(), int(method.size()), method.data()));
}

std::vector<std::string> Bridge::services() const {
  std::vector<std::string> out;
  for (const auto& s : services_) out.push_back(s.name);
  return out;
}

std::vector<std::string> Bridge::methods(std::string_view service) const {
  std::vector<std::string> out;
  // An unknown service gives an empty list, just like one without methods.
  if (const Service* s = find(service))
    for (const auto& m : s->methods) out.push_back(m.first);
  return out;
}

}  // namespace kelvaro::shell
