// The saved draft the SSL VPN activation tests build from.
#pragma once

#include <string>

namespace kiv::management::testing {

// Profiles 2 (password, inside eth1), 5 (disabled) and 7 (certificate, its
// own identity store) behind one listener; the section names a client CA of
// its own that no password profile may carry. Management 10.10.0.0/24 and
// the IPsec pool 10.99.0.0/24 are denied to clients. Members the view does
// not read are spread through it.
inline const std::string kTLSDraft =
    R"({"name":"lab","management":{"interface":"mgmt0","allowed_cidrs":["10.10.0.0/24"],"ssh_port":22},)"
    R"("wan":{"interface":"wan0","address":"203.0.113.5/24"},"vpn":{"pool_network":"10.99.0.0/24"},"routing":{},)"
    R"("tls":{"enabled":true,"allow_management_networks":false,"allow_management_web":false,)"
    R"("auth_backend":"local","listen":"203.0.113.5:443","certificate":"/etc/kiv/vpn/console-server.pem",)"
    R"("private_key":"/etc/kiv/vpn/console-server.key","client_ca":"/etc/kiv/vpn/section-ca.pem",)"
    R"("user_store":"/var/lib/kiv-vpn/console-users.json","tun_interface":"kivtls0","vrf":"blue",)"
    R"("probe_address":"10.20.0.1","public_endpoint":"vpn.example.net",)"
    R"("gateway":{"auth_mode":"password","pool_start":"10.20.0.10","pool_end":"10.20.0.20","dns":["10.20.0.2"],)"
    R"("allowed_networks":["10.20.0.0/16"],"denied_networks":["10.99.0.0/24","10.10.0.0/24"],)"
    R"("max_sessions":50,"session_seconds":600},)"
    R"("profiles":[)"
    R"({"id":2,"name":"staff","enabled":true,"inside_interface":"eth1","vrf":"blue","probe_address":"10.20.1.1",)"
    R"("gateway":{"auth_mode":"password","pool_start":"10.20.1.10","pool_end":"10.20.1.20","dns":["10.20.0.2"],)"
    R"("allowed_networks":["10.20.0.0/16"],"denied_networks":["10.99.0.0/24","10.10.0.0/24"],)"
    R"("max_sessions":50,"session_seconds":600}},)"
    R"({"id":5,"name":"retired","enabled":false,"vrf":"blue","probe_address":"10.20.5.1",)"
    R"("gateway":{"auth_mode":"password","pool_start":"10.20.5.10","pool_end":"10.20.5.20"}},)"
    R"({"id":7,"name":"contractors","enabled":true,"identity_store":"partners","vrf":"blue",)"
    R"("probe_address":"10.20.2.1",)"
    R"("gateway":{"auth_mode":"certificate","certificate_policy":"ca","pool_start":"10.20.2.10",)"
    R"("pool_end":"10.20.2.20","dns":["10.20.0.2"],"allowed_networks":["10.20.0.0/16"],)"
    R"("denied_networks":["10.99.0.0/24","10.10.0.0/24"],"max_sessions":20,"session_seconds":900}}]}})";

}  // namespace kiv::management::testing
