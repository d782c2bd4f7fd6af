#pragma once
// The appliance's own services following the management and WAN interfaces into
// their VRFs: the service routing context file that kiv-api binds through, the
// SSH daemon bound to the management address by an owned drop-in, the
// completion marker that keeps a binding in force from being redone, and the
// shipped units and private BPF mount that the binding relies on.

#include <functional>
#include <string>
#include <string_view>

#include "hostnetwork/routing_plan.h"
#include "hostnetwork/server.h"
#include "platform/context.h"
#include "platform/error.h"
#include "servicecontext/context.h"

namespace kiv::hostnetwork {

inline constexpr char kServiceContextDir[] = "/run/kiv-network";
inline constexpr char kServiceContextMarkerPath[] = "/run/kiv-network/service-context.applied";
inline constexpr char kServiceLauncherPath[] = "/etc/kiv/runtime/scripts/kiv-service-context.py";
inline constexpr char kSSHDropInDir[] = "/etc/systemd/system/sshd.service.d";
inline constexpr char kSSHDropInPath[] = "/etc/systemd/system/sshd.service.d/90-kiv-vrf.conf";
inline constexpr char kSSHBindingRecordPath[] = "/run/kiv-service-binding/sshd.json";
inline constexpr char kShippedSSHUnitPath[] = "/usr/lib/systemd/system/sshd.service";
inline constexpr char kBootIDPath[] = "/proc/sys/kernel/random/boot_id";
inline constexpr char kServiceMountPoint[] = "/run/kivbpf";
inline constexpr char kServicePinDir[] = "/run/kivbpf/pins";

// The shipped texts of the two service binding units.
extern const std::string_view kServiceBPFMountUnit;       // run-kivbpf.mount
extern const std::string_view kServiceBindingPrepareUnit;  // kiv-service-binding-prepare.service

// ---- Context and completion marker ----

// The VRFs of the plan's Management and WAN interfaces and their generation.
servicecontext::Context servicePlanContext(const RoutingPlan& plan);

// SHA-256 (hex) of generation, boot identity and both VRF indexes, each apart by
// a zero byte: it changes with the names, every boot and every re-created VRF.
std::string serviceBindingCompletion(const servicecontext::Context& context,
                                     std::string_view bootID, int managementIndex,
                                     int wanIndex);

// The marker the context would have on this host now.
platform::Result<std::string> serviceBindingMarker(Server& server, const platform::Context& ctx,
                                                   const servicecontext::Context& context);

// The stored marker, empty when none was written.
platform::Result<std::string> serviceContextApplied();

// Both VRF names unchanged and the stored marker that of the new context.
bool serviceContextCompleted(const servicecontext::Context& inForce,
                             const servicecontext::Context& next, std::string_view stored,
                             std::string_view marker);

// ---- SSH binding ----

// The owned sshd drop-in: bound to `address` when `managementVRF` is not empty.
std::string sshServiceContextUnit(std::string_view managementVRF, std::string_view address);

// The drop-in in place is exactly sshServiceContextUnit of these values.
bool serviceSSHShape(std::string_view managementVRF, std::string_view address);

// Neither the binding record nor the drop-in exists (anything lstat finds counts).
bool serviceSSHUnmanagedAt(const std::string& recordPath, const std::string& dropInPath);
bool serviceSSHUnmanaged();

// kiv-web.service and then sshd.service are active.
bool serviceListenersActive(Server& server, const platform::Context& ctx);

// The host's sshd is the shipped unit, on port 22, with only the owned drop-in,
// and would listen exactly on the management address.
platform::Status routingSSHPreflight(Server& server, const platform::Context& ctx);

// No IPsec unit is active when a service VRF changes.
platform::Status routingServiceDependencies(Server& server, const platform::Context& ctx,
                                            const servicecontext::Context& inForce,
                                            const servicecontext::Context& next);

// ---- Preflight and writer ----

// Whether the plan's service context can be put in force on this host; starts
// only the service binding preparation.
platform::Status routingServiceContextPreflight(Server& server, const platform::Context& ctx,
                                               const RoutingPlan& plan);

// Puts in force the service context of the plan in force (null: routing
// removed): the context file, then DNS readiness, then the SSH and web front
// binding unless the marker shows it already done, then the marker.
platform::Status routingServiceContext(Server& server, const platform::Context& ctx,
                                       const RoutingPlan* plan);

// ---- Service binding units and private mount ----

// Proves the shipped units and the mount point, then starts the preparation of
// the private BPF filesystem; nothing when the context names no VRF.
platform::Status routingServiceBindingPrepare(Server& server, const platform::Context& ctx,
                                              const servicecontext::Context& context);

// The unit file that the root-owned link `link` names by exactly `target`,
// resolved, when its content is exactly `expected`.
platform::Result<std::string> serviceBindingUnitResolved(const std::string& link,
                                                         const std::string& target,
                                                         std::string_view expected);

// The private mount point as /proc/self/mountinfo shows it, with the
// launcher's judgement of a mounted one.
platform::Status serviceBindingMountPreflight(Server& server, const platform::Context& ctx);

// The mount point is absent, an empty 0700 directory, or mounted and accepted
// by `verify`.
platform::Status serviceBindingMountpointCheck(const std::string& path,
                                               std::string_view mountTable,
                                               const std::function<platform::Status()>& verify);

}  // namespace kiv::hostnetwork
