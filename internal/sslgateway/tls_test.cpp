/*
 * Checks the gateway's TLS configuration, client trust and deadlines against real certificates and
 * CRLs, and against real handshakes over loopback. Material registers one recipe per file and runs
 * it when a test first asks for that file, so files that no test needs are not made. The
 * GatewayTLS fixture shares one Material among its tests, turns file names into TLSOptions and
 * holds a clock that tests shift through skew. Handshake tests start a TestListener on a
 * configuration, connect with openssl s_client or curl, and take the server's verdict from the
 * listener's queue. Each served connection leaves one verdict, which a test has to take before it
 * looks at the next.
 */
#include "sslgateway/tls.h"
#include "sslgateway/profiles.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivtest/tempdir.h"
#include "platform/context.h"
#include "platform/process.h"
#include "platform/x509.h"

namespace kiv::sslgateway {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kDay(86400);

// Extension sections of every certificate the tests make.
constexpr std::string_view kExtensions = R"([req]
distinguished_name = dn
[dn]
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[root_no_crl_sign]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign
[root_no_cert_sign]
basicConstraints = critical,CA:TRUE
keyUsage = critical,cRLSign,digitalSignature
[server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:vpn.example
[server_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,digitalSignature,keyCertSign
extendedKeyUsage = serverAuth
[server_no_eku]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
[server_any_eku]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = anyExtendedKeyUsage
[client]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
[client_server_only]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
[client_no_eku]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
)";

// CRL extension sections for `openssl ca -gencrl -crlexts`.
constexpr std::string_view kCRLExtensions = R"(
[crl_idp]
issuingDistributionPoint = @idp
[idp]
fullname = URI:http://crl.example/ca.crl
[crl_delta]
deltaCRL = DER:02:01:01
[crl_critical_unknown]
1.2.3.4 = critical,ASN1:UTF8String:test
[crl_unknown]
1.2.3.4 = ASN1:UTF8String:test
)";

// Formats a time in UTC as YYYYMMDDHHMMSSZ, the form the date options of `openssl ca` take.
// Fractions of a second are lost, so a value compared with a stamped time must be cut to whole
// seconds first, as crl() does.
std::string stamp(SystemTime t) {
  std::time_t s = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return buf;
}

SystemTime realNow() { return SystemTime(std::chrono::system_clock::now()); }

// The 30 s limit keeps a client or command that hangs from blocking the whole test run.
platform::ProcessResult run(const std::string& program, const std::vector<std::string>& args) {
  return platform::runProcess(platform::Context::background().withTimeout(30s), program, args);
}

// Every certificate, key and CRL the tests use, made with the openssl command
// the first time a test asks for it (EC P-256 keys: the keys are not under test).
class Material {
 public:
  // Apart from ext.cnf nothing is written here: the calls below only store recipes. A recipe asks
  // for its inputs through path(), which makes them first, so the order of registration does not
  // matter.
  Material() {
    tree_.write("ext.cnf", kExtensions);
    for (auto k : {"ca", "other", "serverroot", "inter", "leaf"}) {
      // Copying k is enough: it points to a string literal, which outlives the stored recipe.
      recipe(std::string(k) + ".key", [this, k] {
        openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                 tree_.path(std::string(k) + ".key")});
      });
    }
    // The leaf key again in the traditional EC encoding, where genpkey writes PKCS#8. path() makes
    // the input first, while tree_.path() only names the output.
    recipe("leaf.sec1.key", [this] {
      openssl({"ec", "-in", path("leaf.key"), "-out", tree_.path("leaf.sec1.key")});
    });
    // The server root lives 30 days but the client CAs only 2, while issue() gives every
    // certificate 365. A clock moved past 2 days therefore ends the client trust while the client
    // certificate itself is still valid.
    root("serverroot", "serverroot", "/CN=KIV Test Server Root", "root", 30);
    root("ca", "ca", "/CN=KIV Test Client CA", "root", 2);
    root("ca_no_crl_sign", "ca", "/CN=KIV Test CA without CRL signing", "root_no_crl_sign", 2);
    root("ca_no_cert_sign", "ca", "/CN=KIV Test CA without certificate signing",
         "root_no_cert_sign", 2);
    // Same name as the client CA, another key.
    root("impostor", "other", "/CN=KIV Test Client CA", "root", 2);
    // Serials are fixed so that CRLs can name them: 0x10 here is the "10" in crl_revoked_inter,
    // and 0x20 of the client is the "20" in crl_revoked_client. Change them together.
    issue("inter", "inter", "/CN=KIV Test Intermediate", "ca", "root", "0x10");
    // Server and client certificates all sit on the one leaf key, so options() and clientCert()
    // can pair leaf.key with any of them.
    issue("server", "leaf", "/CN=vpn.example", "serverroot", "server", "0x01");
    issue("server_ca", "leaf", "/CN=vpn.example", "serverroot", "server_ca", "0x02");
    issue("server_no_eku", "leaf", "/CN=vpn.example", "serverroot", "server_no_eku", "0x03");
    issue("server_any_eku", "leaf", "/CN=vpn.example", "serverroot", "server_any_eku", "0x04");
    issue("client", "leaf", "/CN=alice", "ca", "client", "0x20");
    issue("client_server_only", "leaf", "/CN=alice", "ca", "client_server_only", "0x21");
    issue("client_no_eku", "leaf", "/CN=alice", "ca", "client_no_eku", "0x22");
    issue("client_inter", "leaf", "/CN=bob", "inter", "client", "0x30");
    issue("stranger", "leaf", "/CN=mallory", "serverroot", "client", "0x40");
    // Client CAs valid past the years the clock type holds (RFC 5280's "no
    // well-defined expiration" is 99991231235959Z), one valid for ten years, one
    // not valid before 2263, and a client certificate from each.
    exactRoot("ca_9999", "/CN=KIV Test Lasting CA", "99991231235959Z");
    exactRoot("ca_2263", "/CN=KIV Test Lasting CA", "22630101000000Z");
    // Ten years lies well inside the clock's range, which makes this CA the yardstick for the one
    // that lasts until 9999.
    exactRoot("ca_10y", "/CN=KIV Test Lasting CA", stamp(realNow() + 3650 * kDay));
    exactRoot("ca_from_2263", "/CN=KIV Test Lasting CA", "99991231235959Z", "22630101000000Z");
    issue("client_9999", "leaf", "/CN=carol", "ca_9999", "client", "0x50");
    issue("client_10y", "leaf", "/CN=carol", "ca_10y", "client", "0x51");

    // An ordinary CRL starts an hour ago and ends in a day, before the 2-day CA does, so its next
    // update is what sets the deadline of the trust.
    crl("crl", "ca", {}, -1h, kDay);
    crl("crl_revoked_inter", "ca", {{"10", "/CN=KIV Test Intermediate"}}, -1h, kDay);
    crl("crl_revoked_client", "ca", {{"20", "/CN=alice"}}, -1h, kDay);
    // Both times lie in the past, still in the right order: issued two days ago, due for
    // replacement an hour ago.
    crl("crl_expired", "ca", {}, -2 * kDay, -1h);
    crl("crl_not_yet_valid", "ca", {}, 1h, kDay);
    // The issuer name equals the client CA's but the signature comes from the key "other", so only
    // a signature check can tell this CRL from a real one.
    crl("crl_impostor", "impostor", {}, -1h, kDay);
    crl("crl_from_server_root", "serverroot", {}, -1h, kDay);
    crl("crl_delta", "ca", {}, -1h, kDay, "crl_delta");
    crl("crl_idp", "ca", {}, -1h, kDay, "crl_idp");
    crl("crl_critical_unknown", "ca", {}, -1h, kDay, "crl_critical_unknown");
    crl("crl_unknown", "ca", {}, -1h, kDay, "crl_unknown");
  }

  // Makes the file if needed, then names it. Recipes use this for their inputs, which is how a
  // chain such as client_inter, inter, ca and their keys is made in the right order.
  std::string path(const std::string& name) {
    make(name);
    return tree_.path(name);
  }
  std::string pem(const std::string& name) {
    make(name);
    return tree_.read(name);
  }
  // When a file was made (just before the command ran) and, for a CRL, its next update.
  SystemTime madeAt(const std::string& name) { return make(name), made_.at(name); }
  // The comma runs make() first, because it is the CRL recipe that fills nextUpdate_. Names that
  // are not CRLs have no entry, and at() throws for them.
  SystemTime nextUpdate(const std::string& name) { return make(name), nextUpdate_.at(name); }

 private:
  // Names include the extension, and a second recipe under the same name replaces the first.
  void recipe(const std::string& name, std::function<void()> f) { recipes_[name] = std::move(f); }

  // Runs a recipe at most once. There is no lock, so files must be asked for on the test's own
  // thread, not from the listener's.
  void make(const std::string& name) {
    if (made_.contains(name)) return;
    // Certificates hold whole seconds, so one second is taken off to keep this a lower bound: a
    // file made at 10.9 s carries a start of 10, and the 9.9 stored here is still before it. It is
    // set before the recipe runs, so the time the command takes cannot push it too late.
    made_[name] = realNow() - 1s;
    recipes_.at(name)();
  }

  // A failed command is reported without stopping the test, so later failures in the same test may
  // only follow from this one.
  void openssl(const std::vector<std::string>& args) {
    auto r = run("/usr/bin/openssl", args);
    if (r.error) ADD_FAILURE() << "openssl " << args[0] << ": " << r.output;
  }

  // Registers a self-signed certificate valid from the moment it is made. Several roots may share
  // a key under different names or extensions.
  void root(const std::string& name, const std::string& key, const std::string& subject,
            const std::string& section, int days) {
    // The arguments are captured by copy because the recipe runs long after this call has
    // returned.
    recipe(name + ".pem", [=, this] {
      openssl({"req", "-x509", "-new", "-key", path(key + ".key"), "-subj", subject, "-days",
               std::to_string(days), "-config", tree_.path("ext.cnf"), "-extensions", section,
               "-out", tree_.path(name + ".pem")});
    });
  }

  // The key file that signs for an issuer. Names starting with "ca_" map to the client CA's key,
  // so a new root named that way must be made on "ca"; a root on some other key needs its own line
  // here, as impostor has. Any other issuer has a key of its own name.
  static std::string keyOf(const std::string& issuer) {
    if (issuer == "impostor") return "other";
    if (issuer.starts_with("ca_")) return "ca";
    return issuer;
  }

  // A root on the client CA's key with exact validity times, which only
  // `openssl ca -selfsign` sets.
  void exactRoot(const std::string& name, const std::string& subject, const std::string& notAfter,
                 std::string notBefore = "") {
    // Works in two steps: a signing request on the CA key, then a tiny `openssl ca` setup that
    // signs the request with the same key.
    recipe(name + ".pem", [=, this] {
      openssl({"req", "-new", "-key", path("ca.key"), "-subj", subject, "-config",
               tree_.path("ext.cnf"), "-out", tree_.path(name + ".csr")});
      // `openssl ca` will not run without a database, a serial file and a directory for issued
      // certificates. Each root gets its own set, so that the roots, which share one subject and
      // start at serial 01, do not collide in a database.
      tree_.write(name + ".index", "");
      tree_.write(name + ".serial", "01\n");
      tree_.mkdir(name + ".issued");
      tree_.write(name + ".ca.cnf",
                  "[ca]\ndefault_ca = d\n[d]\ndatabase = " + tree_.path(name + ".index") +
                      "\nserial = " + tree_.path(name + ".serial") + "\nnew_certs_dir = " +
                      tree_.path(name + ".issued") +
                      "\ndefault_md = sha256\npolicy = p\n[p]\ncommonName = supplied\n");
      // -batch answers the prompts, and -notext keeps the readable dump out of the output, leaving
      // the PEM block alone. Without a given start the root is valid from a day ago.
      openssl({"ca", "-batch", "-selfsign", "-notext", "-config", tree_.path(name + ".ca.cnf"),
               "-keyfile", path("ca.key"), "-in", tree_.path(name + ".csr"), "-extfile",
               tree_.path("ext.cnf"), "-extensions", "root", "-startdate",
               notBefore.empty() ? stamp(realNow() - kDay) : notBefore, "-enddate", notAfter,
               "-out", tree_.path(name + ".pem")});
    });
  }

  // Registers a certificate signed by `issuer`. The section picks the key usages, and the serial
  // is fixed by the caller.
  void issue(const std::string& name, const std::string& key, const std::string& subject,
             const std::string& issuer, const std::string& section, const std::string& serial) {
    // The 365 days are not shortened to the issuer's lifetime: a client certificate outlives its
    // 2-day CA, which the tests on trust deadlines need.
    recipe(name + ".pem", [=, this] {
      openssl({"req",         "-new",
               "-key",        path(key + ".key"),
               "-subj",       subject,
               "-config",     tree_.path("ext.cnf"),
               "-extensions", section,
               "-CA",         path(issuer + ".pem"),
               "-CAkey",      path(keyOf(issuer) + ".key"),
               "-set_serial", serial,
               "-days",       "365",
               "-out",        tree_.path(name + ".pem")});
    });
  }

  // A CRL of `issuer` listing {serial, subject} entries, its update times
  // relative to the moment it is made.
  void crl(const std::string& name, const std::string& issuer,
           const std::vector<std::pair<std::string, std::string>>& revoked,
           std::chrono::seconds thisUpdate, std::chrono::seconds next,
           const std::string& extensions = "") {
    // The times are taken when the recipe runs, not when it is registered, so a CRL made late in
    // the run still starts an hour before its own creation.
    recipe(name + ".crl", [=, this] {
      std::string index;
      for (const auto& [serial, subject] : revoked) {
        // One line of the openssl database, separated by tabs: R for revoked, expiry, revocation
        // time, serial in hex, file name, subject. The entry {"20", "/CN=alice"} revokes the
        // certificate issued with serial 0x20. With no entries the database is empty and so is the
        // CRL.
        index += "R\t301231235959Z\t240101000000Z\t" + serial + "\tunknown\t" + subject + "\n";
      }
      tree_.write(name + ".index", index);
      tree_.write(name + ".crlnumber", "01\n");
      // The extension sections go last; their text starts with a line break, so the first section
      // header stands on its own line.
      tree_.write(name + ".cnf",
                  "[ca]\ndefault_ca = d\n[d]\ndatabase = " + tree_.path(name + ".index") +
                      "\ncrlnumber = " + tree_.path(name + ".crlnumber") +
                      "\ndefault_md = sha256\n" + std::string(kCRLExtensions));
      std::string key = keyOf(issuer);
      // The clock is read once, so that both update times in the CRL and the recorded one come
      // from the same instant.
      SystemTime t = realNow();
      // Cut to whole seconds as stamp() does, because CertificateDeadline compares this value with
      // the parsed CRL for equality.
      nextUpdate_[name + ".crl"] = std::chrono::floor<std::chrono::seconds>(t + next);
      std::vector<std::string> args = {"ca",
                                       "-gencrl",
                                       "-batch",
                                       "-config",
                                       tree_.path(name + ".cnf"),
                                       "-cert",
                                       path(issuer + ".pem"),
                                       "-keyfile",
                                       path(key + ".key"),
                                       "-crl_lastupdate",
                                       stamp(t + thisUpdate),
                                       "-crl_nextupdate",
                                       stamp(t + next),
                                       "-out",
                                       tree_.path(name + ".crl")};
      // An empty name leaves the option out; otherwise it must be a section of kCRLExtensions.
      if (!extensions.empty()) {
        args.push_back("-crlexts");
        args.push_back(extensions);
      }
      openssl(args);
    });
  }

  kivtest::TempTree tree_;
  // The recipes hold a pointer to this object, so a Material must stay where it was built; the
  // fixture keeps it on the heap.
  std::map<std::string, std::function<void()>> recipes_;
  // An entry means that the recipe has been started, not that its command succeeded.
  std::map<std::string, SystemTime> made_;
  std::map<std::string, SystemTime> nextUpdate_;
};

// One deleter with an overload per OpenSSL type, so that unique_ptr frees each kind with its own
// function.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(ASN1_TIME* p) const { ASN1_TIME_free(p); }
};

// What craftCRL puts on its single revoked entry. The ClientTrust test expects a critical reason
// code and an unknown extension that is not critical to pass, and a critical invalidity date to be
// refused.
enum class EntryExtension { None, CriticalReason, CriticalInvalidityDate, UnknownNonCritical };

// CRLs the openssl command cannot make: without a next update, or with a chosen
// extension on a revoked entry. Built and signed with the library.
std::string craftCRL(Material& m, bool nextUpdate, EntryExtension entry) {
  // The memory BIOs read these strings in place, so the strings have to outlive them.
  std::string caPem = m.pem("ca.pem"), keyPem = m.pem("ca.key");
  std::unique_ptr<BIO, Free> caBio(BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size())));
  std::unique_ptr<BIO, Free> keyBio(
      BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  std::unique_ptr<X509, Free> ca(PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, Free> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<X509_CRL, Free> crl(X509_CRL_new());
  if (!ca || !key || !crl) return {};
  // All times derive from this one reading: the CRL and its entry start an hour before it, and the
  // next update is one day after it.
  std::time_t t = std::time(nullptr);
  std::unique_ptr<ASN1_TIME, Free> before(ASN1_TIME_adj(nullptr, t, 0, -3600));
  std::unique_ptr<ASN1_TIME, Free> after(ASN1_TIME_adj(nullptr, t, 1, 0));
  // Extensions on a CRL entry are only allowed in version 2.
  X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2);
  // The issuer must equal the CA's subject, or the CRL would be refused for its name before the
  // point under test is reached.
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.get()));
  X509_CRL_set1_lastUpdate(crl.get(), before.get());
  // When this is skipped the field is absent from the CRL altogether, which is the case "CRL
  // without next update".
  if (nextUpdate) X509_CRL_set1_nextUpdate(crl.get(), after.get());
  // A plain pointer, because the CRL takes ownership of the entry further down.
  X509_REVOKED* r = X509_REVOKED_new();
  ASN1_INTEGER* serial = ASN1_INTEGER_new();
  // No certificate made by issue() has serial 0x77, so this entry revokes none of the test clients
  // and only its extension matters.
  ASN1_INTEGER_set(serial, 0x77);
  // The entry keeps its own copy, so the serial is freed at once. The extension values below are
  // copied in the same way.
  X509_REVOKED_set_serialNumber(r, serial);
  ASN1_INTEGER_free(serial);
  X509_REVOKED_set_revocationDate(r, before.get());
  if (entry == EntryExtension::CriticalReason) {
    ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
    ASN1_ENUMERATED_set(reason, 1);
    // The 1 after the value marks the extension critical; the 0 holds the flags for adding it.
    X509_REVOKED_add1_ext_i2d(r, NID_crl_reason, reason, 1, 0);
    ASN1_ENUMERATED_free(reason);
  } else if (entry == EntryExtension::CriticalInvalidityDate) {
    // Two hours ago, one hour before the revocation date of the entry, as an invalidity date
    // normally precedes the revocation.
    ASN1_GENERALIZEDTIME* when = ASN1_GENERALIZEDTIME_set(nullptr, t - 7200);
    X509_REVOKED_add1_ext_i2d(r, NID_invalidity_date, when, 1, 0);
    ASN1_GENERALIZEDTIME_free(when);
  } else if (entry == EntryExtension::UnknownNonCritical) {
    // The final 1 accepts only the dotted form, so the text is not looked up as a name.
    ASN1_OBJECT* oid = OBJ_txt2obj("1.2.3.4", 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    // The length is given as 2 because the second byte is zero and would end a C string.
    ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>("\x05\x00"), 2);
    // The 0 leaves the extension not critical, so a reader that does not know it may ignore it.
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
    X509_REVOKED_add_ext(r, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(oid);
  }
  // From here the CRL owns the entry, so it must not be freed separately.
  X509_CRL_add0_revoked(crl.get(), r);
  // Sorting can change the order that gets encoded, so it belongs before the signature; the
  // signature in turn has to come after every change to the CRL.
  X509_CRL_sort(crl.get());
  if (X509_CRL_sign(crl.get(), key.get(), EVP_sha256()) <= 0) return {};
  std::unique_ptr<BIO, Free> out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_CRL(out.get(), crl.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  // The bytes belong to the BIO, so they are copied out before `out` frees it.
  return std::string(data, static_cast<std::size_t>(len));
}

// A loopback TLS listener on the configuration: one connection at a time,
// SSL_accept, and for an accepted client that sends a request a short HTTP answer.
class TestListener {
 public:
  // Binds to port 0, so the system picks a free port, and reads the choice back with getsockname.
  // The socket is already listening when the thread starts, so a client can connect as soon as the
  // constructor returns.
  explicit TestListener(const TLSServerConfig& config) : config_(config) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // Reports the failure without stopping the test. No thread is started, which is why the
      // destructor asks whether there is one to join.
      ADD_FAILURE() << "listener: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }

  ~TestListener() {
    // The order matters: the flag is set first, so that when the shutdown wakes a blocked accept4
    // the loop sees it and ends. The socket is closed only after the join, so its number cannot be
    // reused while the thread still works on it.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Whether the next handshake was accepted; nothing when none came in time.
  std::optional<bool> nextHandshake() {
    std::unique_lock lock(mu_);
    // The predicate covers a verdict that was queued before the wait began. Verdicts come out in
    // the order the connections were served, and taking one removes it.
    if (!cv_.wait_for(lock, 20s, [&] { return !results_.empty(); })) return std::nullopt;
    bool r = results_.front();
    results_.pop_front();
    return r;
  }

 private:
  void loop() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept goes back to the loop condition, which is how the thread ends after the
      // destructor's shutdown.
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  // Runs one connection from handshake to close. The caller closes the socket, as SSL_free leaves
  // a descriptor set with SSL_set_fd open.
  void serve(int c) {
    // Five seconds for each read and write, so that a silent client cannot hold the thread, and
    // with it the destructor's join, forever.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(config_.nativeHandle()));
    SSL_set_fd(ssl, c);
    // The verdict is taken on the server because a TLS 1.3 client can consider its handshake
    // finished before the server has judged the client certificate.
    bool accepted = SSL_accept(ssl) == 1;
    if (accepted) {
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends an HTTP request header. A client that closes or times
      // out without sending anything leaves the request empty and gets no answer, but its
      // handshake still counts as accepted.
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      if (!request.empty()) {
        std::string_view answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // A refused handshake leaves errors in this thread's OpenSSL queue, where they could be
    // mistaken for errors of the next connection.
    ERR_clear_error();
    {
      std::lock_guard lock(mu_);
      // Queued only after the exchange is over, so a verdict may arrive as late as the client's
      // close or the read timeout.
      results_.push_back(accepted);
    }
    cv_.notify_all();
  }

  // A copy shares the OpenSSL context and keeps it alive for the thread, even if the caller's
  // configuration goes first.
  TLSServerConfig config_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the destructor and read by the listener's thread, hence atomic.
  std::atomic<bool> stopping_{false};
  // Started in the constructor body, when the lock, the condition and the queue declared below
  // already exist, and joined before they are destroyed.
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_: the listener's thread appends and the test's thread removes.
  std::deque<bool> results_;
};

// The shared ground of the tests: the generated material, profiles built from it by name, the
// movable clock and the s_client calls.
class GatewayTLS : public ::testing::Test {
 protected:
  // Files are made once for the whole suite, so a certificate may already have some age when a
  // later test uses it. SIGPIPE is ignored because a write to a connection the client has closed
  // would otherwise end the process.
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    material_ = new Material();
  }
  static void TearDownTestSuite() {
    delete material_;
    // Cleared so that a repeated run of the suite in the same process starts from a known state.
    material_ = nullptr;
  }
  // skew is static and would otherwise carry over from one test to the next.
  void SetUp() override { skew = 0s; }

  static Material& m() { return *material_; }

  // The material of a profile: `server` names the server certificate (issued by
  // the server root, which follows it in the chain).
  static TLSOptions options(const std::string& mode, const std::string& policy = "",
                            const std::string& ca = "", const std::string& crl = "",
                            const std::string& server = "server") {
    TLSOptions o;
    o.AuthMode = mode;
    o.CertificatePolicy = policy;
    // The leaf comes first, as TLSOptions asks, and the root follows it.
    o.CertificatePEM = m().pem(server + ".pem") + m().pem("serverroot.pem");
    o.PrivateKeyPEM = platform::SecretBytes(m().pem("leaf.key"));
    // An empty name leaves the field empty. Password profiles depend on this, since they are
    // refused when a client CA or a CRL is set.
    if (!ca.empty()) o.ClientCAPEM = m().pem(ca + ".pem");
    if (!crl.empty()) o.CRLPEM = m().pem(crl + ".crl");
    return o;
  }

  // A clock the test moves.
  // Read by the listener's thread during handshakes.
  static inline std::atomic<std::chrono::seconds> skew{0s};
  // Real time plus the offset, so the clock keeps running while shifted; tests near a limit need a
  // margin.
  static SystemTime skewed() { return realNow() + skew.load(); }
  Clock clock = [] { return skewed(); };

  // openssl s_client against the listener; the server's verdict on the handshake.
  static std::optional<bool> sClient(TestListener& l, std::vector<std::string> extra,
                                     std::string* output = nullptr) {
    std::vector<std::string> args = {"s_client", "-connect", l.address(), "-alpn", "http/1.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The exit status of s_client is not looked at; a caller can pass `output` to show the
    // client's side when an expectation fails.
    auto r = run("/usr/bin/openssl", args);
    if (output) *output = r.output;
    // Takes the verdict of the connection just made. If the client never got through, the result
    // is empty after the wait and equals neither true nor false.
    return l.nextHandshake();
  }

  static std::vector<std::string> clientCert(const std::string& name,
                                             const std::string& chain = "") {
    // The key is the same for each name, since all client certificates are issued on it.
    std::vector<std::string> a = {"-cert", m().path(name + ".pem"), "-key", m().path("leaf.key")};
    // Sends the issuing intermediate along with the leaf. Without it the server cannot build the
    // path to the CA, which is the case "intermediate missing from the chain".
    if (!chain.empty()) {
      a.push_back("-cert_chain");
      a.push_back(m().path(chain + ".pem"));
    }
    return a;
  }

 private:
  static inline Material* material_ = nullptr;
};

// One configuration and whether TLSConfig must accept it. The options are built by a function,
// called when the case is reached.
struct ConfigCase {
  std::string name;
  std::function<TLSOptions()> options;
  bool ok;
};

// With no clock given, TLSConfig reads the system clock; tests that shift time have to pass the
// fixture's.
void expectConfigs(const std::vector<ConfigCase>& cases, const Clock& clock = {}) {
  for (const auto& c : cases) {
    auto r = TLSConfig(c.options(), clock);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      // Both the kind and the exact text are checked for each refusal, so a message that reveals
      // the reason fails the test.
      EXPECT_TRUE(r.error().is(kTLS)) << c.name;
      EXPECT_EQ(r.error().message(), "invalid or expired VPN TLS identity or client trust")
          << c.name;
    }
  }
}

TEST_F(GatewayTLS, ServerIdentity) {
  // Starts from a profile that is accepted and applies one change, so a refusal comes from that
  // change. The inner function copies what it needs because it runs after `with` has returned.
  auto with = [](std::function<void(TLSOptions&)> change, std::string mode = "password") {
    return [=] {
      TLSOptions o = mode == "password" ? options("password") : options(mode, "", "ca");
      change(o);
      return o;
    };
  };
  // Swaps only the server certificate; the key still fits, since all server certificates share it.
  auto server = [](std::string name, std::string mode = "password") {
    return [=] {
      return mode == "password" ? options("password", "", "", "", name)
                                : options(mode, "", "ca", "", name);
    };
  };
  expectConfigs({
      {"password profile", with([](TLSOptions&) {}), true},
      {"certificate profile", with([](TLSOptions&) {}, "certificate"), true},
      {"EC private key encoding", with([](TLSOptions& o) {
         o.PrivateKeyPEM = platform::SecretBytes(m().pem("leaf.sec1.key"));
       }),
       true},
      {"leaf alone", with([](TLSOptions& o) { o.CertificatePEM = m().pem("server.pem"); }), true},
      {"mode Password", with([](TLSOptions& o) { o.AuthMode = "Password"; }), false},
      {"mode empty", with([](TLSOptions& o) { o.AuthMode = ""; }), false},
      {"no certificate", with([](TLSOptions& o) { o.CertificatePEM = m().pem("leaf.key"); }),
       false},
      {"no private key", with([](TLSOptions& o) { o.PrivateKeyPEM.clear(); }), false},
      {"key of another certificate",
       with([](TLSOptions& o) { o.PrivateKeyPEM = platform::SecretBytes(m().pem("ca.key")); }),
       false},
      {"chain in the wrong order", with([](TLSOptions& o) {
         // With the root first, leaf.key no longer belongs to the first certificate, which is a CA
         // as well.
         o.CertificatePEM = m().pem("serverroot.pem") + m().pem("server.pem");
       }),
       false},
      {"server certificate is a CA", server("server_ca"), false},
      {"no extended key usage", server("server_no_eku"), false},
      {"any-purpose usage only", server("server_any_eku"), false},
      {"certificate mode, server certificate is a CA", server("server_ca", "certificate"), false},
      {"certificate mode, any-purpose usage only", server("server_any_eku", "certificate"), false},
      {"password profile with a client CA",
       with([](TLSOptions& o) { o.ClientCAPEM = m().pem("ca.pem"); }), false},
      {"password profile with a CRL", with([](TLSOptions& o) { o.CRLPEM = m().pem("crl.crl"); }),
       false},
  });
}

TEST_F(GatewayTLS, ServerCertificateValidity) {
  // The server leaf lives 365 days from now.
  skew = -1h;
  // The leaf was made moments ago at the earliest use, so an hour back lies before its start.
  expectConfigs({{"before NotBefore", [] { return options("password"); }, false}}, clock);
  // One day more than the leaf's 365.
  skew = 366 * kDay;
  expectConfigs({{"after NotAfter", [] { return options("password"); }, false}}, clock);
}

TEST_F(GatewayTLS, ClientTrust) {
  // These profiles leave the policy empty; the policies themselves are compared in
  // ClientCertificates.
  auto trust = [](std::string ca, std::string crl = "") {
    return [=] { return options("certificate", "", ca, crl); };
  };
  // Sets the CA field to raw text, so a case can add to a valid PEM block or replace it. crlText
  // does the same for the CRL beside a good CA.
  auto caText = [](std::string text) {
    return [=] {
      TLSOptions o = options("certificate");
      o.ClientCAPEM = text;
      return o;
    };
  };
  auto crlText = [](std::string text) {
    return [=] {
      TLSOptions o = options("certificate", "", "ca");
      o.CRLPEM = text;
      return o;
    };
  };
  const std::string ca = m().pem("ca.pem");
  const std::string crl = m().pem("crl.crl");
  // White space after the one expected block is accepted; a second block or other text is refused.
  // A CA without CRL signing usage passes as long as the profile has no CRL.
  expectConfigs({
      {"CA alone", trust("ca"), true},
      {"CA with its CRL", trust("ca", "crl"), true},
      {"CA followed by white space", caText(ca + " \n\t\n"), true},
      {"no CA", caText(""), false},
      {"two CA certificates", caText(ca + m().pem("serverroot.pem")), false},
      {"CA followed by text", caText(ca + "x\n"), false},
      {"CA as a CRL block", caText(crl), false},
      {"CA block that does not parse",
       caText("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), false},
      {"not a CA", trust("client"), false},
      {"no certificate signing usage", trust("ca_no_cert_sign"), false},
      {"no CRL signing usage, no CRL", trust("ca_no_crl_sign"), true},
      {"no CRL signing usage, with a CRL", trust("ca_no_crl_sign", "crl"), false},
      {"CRL followed by white space", crlText(crl + "\n\n"), true},
      {"two CRLs", crlText(crl + crl), false},
      {"CRL followed by text", crlText(crl + "more"), false},
      {"CRL as a certificate block", crlText(ca), false},
      {"CRL revoking an intermediate", trust("ca", "crl_revoked_inter"), true},
      {"CRL of another issuer", trust("ca", "crl_from_server_root"), false},
      {"CRL signed by another key under the CA's name", trust("ca", "crl_impostor"), false},
      {"CRL not yet valid", trust("ca", "crl_not_yet_valid"), false},
      {"CRL expired", trust("ca", "crl_expired"), false},
      {"CRL without next update", crlText(craftCRL(m(), false, EntryExtension::None)), false},
      {"crafted CRL", crlText(craftCRL(m(), true, EntryExtension::None)), true},
      {"delta CRL", trust("ca", "crl_delta"), false},
      {"issuing distribution point (not critical)", trust("ca", "crl_idp"), false},
      {"unknown critical extension", trust("ca", "crl_critical_unknown"), false},
      {"unknown extension", trust("ca", "crl_unknown"), true},
      {"entry: critical reason code", crlText(craftCRL(m(), true, EntryExtension::CriticalReason)),
       true},
      {"entry: critical invalidity date",
       crlText(craftCRL(m(), true, EntryExtension::CriticalInvalidityDate)), false},
      {"entry: unknown extension", crlText(craftCRL(m(), true, EntryExtension::UnknownNonCritical)),
       true},
  });
}

TEST_F(GatewayTLS, ClientTrustValidity) {
  auto o = [] { return options("certificate", "", "ca"); };
  skew = -1h;  // the CA was made a moment ago
  expectConfigs({{"CA not yet valid", o, false}}, clock);
  // The CA lives 2 days from a moment already past, so one second beyond 2 days from now is surely
  // after its end.
  skew = 2 * kDay + 1s;
  expectConfigs({{"CA expired", o, false}}, clock);
}

TEST_F(GatewayTLS, CertificateDeadline) {
  // Password profiles: the zero time, and the material is not even read.
  TLSOptions garbage;
  garbage.AuthMode = "password";
  garbage.ClientCAPEM = "not a certificate";
  auto none = CertificateDeadline(garbage);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, SystemTime{});

  auto withCRL = CertificateDeadline(options("certificate", "", "ca", "crl"));
  ASSERT_TRUE(withCRL);
  // The CRL ends after one day and the CA after two, so the CRL sets the deadline.
  EXPECT_EQ(*withCRL, m().nextUpdate("crl.crl"));

  auto caOnly = CertificateDeadline(options("certificate", "ca", "ca"));
  ASSERT_TRUE(caOnly);
  // The exact second is unknown, so it is bracketed: the recorded time of making lies before the
  // CA's start, and the present lies after it. Adding the 2-day lifetime to each gives the bounds.
  EXPECT_GE(*caOnly, m().madeAt("ca.pem") + 2 * kDay);
  EXPECT_LE(*caOnly, realNow() + 2 * kDay);

  // An expired CRL, a certificate that is not a CA, and an unknown mode each give the same error.
  for (auto bad : {options("certificate", "", "ca", "crl_expired"),
                   options("certificate", "", "client"), options("radius", "", "ca")}) {
    auto r = CertificateDeadline(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kTLS));
  }
}

// A CA valid until 9999 (or any year past 2262) is as good as one valid for ten
// years: accepted now, and a session of one of its clients ends when the
// client's own certificate does.
TEST_F(GatewayTLS, ClientCAValidBeyond2262) {
  // A NotAfter beyond the clock's range must not wrap into the past, and a NotBefore beyond it
  // must not make the CA valid already.
  expectConfigs({
      {"CA until 9999", [] { return options("certificate", "", "ca_9999"); }, true},
      {"CA until 2263", [] { return options("certificate", "", "ca_2263"); }, true},
      {"CA from 2263", [] { return options("certificate", "", "ca_from_2263"); }, false},
  });
  auto der = [](const std::string& name) {
    auto c = platform::parseCertificatePEM(m().pem(name + ".pem"));
    EXPECT_TRUE(c) << name;
    return c ? c->der() : std::string();
  };
  // Runs the same checks on the ten-year CA, whose dates fit the clock, and on the one that ends
  // in 9999.
  for (auto [ca, client] : {std::pair{"ca_10y", "client_10y"}, {"ca_9999", "client_9999"}}) {
    SCOPED_TRACE(ca);
    auto deadline = CertificateDeadline(options("certificate", "", ca));
    ASSERT_TRUE(deadline);
    // One day less than the 3650 of the ten-year CA, which allows for the time since it was made.
    EXPECT_GT(*deadline, realNow() + 3649 * kDay);
    ConnectionState state;
    state.verifiedChains = {{der(client), der(ca)}};
    auto clientCert = platform::parseCertificatePEM(m().pem(std::string(client) + ".pem"));
    ASSERT_TRUE(clientCert);
    // The leaf ends after 365 days and the CA years later, so the minimum over the chain has to be
    // the leaf's NotAfter.
    EXPECT_EQ(certificatePeerDeadline(*deadline, state), clientCert->notAfter());
    EXPECT_GT(clientCert->notAfter(), realNow() + 364 * kDay);
  }
}

TEST_F(GatewayTLS, ListenerSpeaksTLS13Only) {
  auto config = TLSConfig(options("password"));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_FALSE(config->clientCheck());
  TestListener l(*config);

  std::string out;
  // Comparing with true also fails on an empty result, so a connection that never arrived does not
  // count as a verdict.
  EXPECT_EQ(sClient(l, {"-tls1_3"}, &out), true) << out;
  EXPECT_NE(out.find("New, TLSv1.3"), std::string::npos) << out;
  EXPECT_NE(out.find("ALPN protocol: http/1.1"), std::string::npos) << out;
  EXPECT_EQ(sClient(l, {"-tls1_2"}, &out), false) << out;

  const std::string url = "https://" + l.address() + "/";
  // -k skips curl's check of the server certificate, which is issued for vpn.example by a root
  // that curl does not know.
  auto curl13 = run("/usr/bin/curl", {"-sS", "-k", "--tlsv1.3", url});
  EXPECT_FALSE(curl13.error) << curl13.output;
  EXPECT_EQ(curl13.output, "ok");
  // curl connections queue a verdict too; it has to be taken here, or the next expectation would
  // read this one.
  EXPECT_EQ(l.nextHandshake(), true);

  // --tls-max stops curl from offering 1.3, so the two sides share no version and the handshake
  // fails on both.
  auto curl12 = run("/usr/bin/curl", {"-sS", "-k", "--tlsv1.2", "--tls-max", "1.2", url});
  EXPECT_TRUE(curl12.error) << curl12.output;
  EXPECT_EQ(l.nextHandshake(), false);

  // The server root verifies the listener's chain.
  auto verified = run("/usr/bin/curl", {"-sS", "--cacert", m().path("serverroot.pem"), "--resolve",
                                        "vpn.example:" + l.address().substr(10) + ":127.0.0.1",
                                        "https://vpn.example:" + l.address().substr(10) + "/"});
  // Without -k this succeeds only if the chain leads to the server root and the certificate names
  // vpn.example; --resolve points that name at the listener.
  EXPECT_FALSE(verified.error) << verified.output;
  EXPECT_EQ(l.nextHandshake(), true);
}

TEST_F(GatewayTLS, ClientCertificates) {
  struct Case {
    std::string name;
    std::string policy;
    std::string crl;
    std::vector<std::string> client;
    bool accepted;
  };
  // An empty policy accepts only certificates issued directly by the CA, while "ca" also accepts
  // one below an intermediate. A CRL that lists the intermediate (serial 0x10) shuts out bob, who
  // is below it, but not alice, whom the CA issued directly.
  const std::vector<Case> cases = {
      {"listed: certificate issued by the CA", "", "", clientCert("client"), true},
      {"listed: with the CRL", "", "crl", clientCert("client"), true},
      {"listed: no certificate", "", "", {}, false},
      {"listed: issued by an intermediate", "", "", clientCert("client_inter", "inter"), false},
      {"listed: revoked", "", "crl_revoked_client", clientCert("client"), false},
      {"listed: server usage only", "", "", clientCert("client_server_only"), false},
      {"listed: another CA", "", "", clientCert("stranger"), false},
      {"ca: certificate issued by the CA", "ca", "", clientCert("client"), true},
      {"ca: issued by an intermediate", "ca", "", clientCert("client_inter", "inter"), true},
      {"ca: intermediate, with the CRL", "ca", "crl", clientCert("client_inter", "inter"), true},
      {"ca: revoked intermediate", "ca", "crl_revoked_inter", clientCert("client_inter", "inter"),
       false},
      {"ca: revoked intermediate, direct client", "ca", "crl_revoked_inter", clientCert("client"),
       true},
      {"ca: revoked client", "ca", "crl_revoked_client", clientCert("client"), false},
      {"ca: intermediate missing from the chain", "ca", "", clientCert("client_inter"), false},
      {"ca: no certificate", "ca", "", {}, false},
      {"ca: server usage only", "ca", "", clientCert("client_server_only"), false},
      {"ca: no extended key usage", "ca", "", clientCert("client_no_eku"), false},
      {"ca: another CA", "ca", "", clientCert("stranger"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own configuration and listener, so no state or verdict carries over.
    auto config = TLSConfig(options("certificate", c.policy, "ca", c.crl));
    ASSERT_TRUE(config) << config.error().message();
    ASSERT_TRUE(config->clientCheck());
    TestListener l(*config);
    std::string out;
    EXPECT_EQ(sClient(l, c.client, &out), c.accepted) << out;
  }
}

TEST_F(GatewayTLS, HandshakesEndWithTheTrust) {
  struct Case {
    std::string name;
    std::string policy;
    std::string crl;
    std::chrono::seconds at;  // clock offset of the handshake
    bool accepted;
  };
  // The CA ends after 2 days and the CRL after one. The offsets stop 60 s before an end or go 1 s
  // past it; the 60 s must cover the time since the material was made, possibly in an earlier
  // test, plus the first handshake.
  const std::vector<Case> cases = {
      {"CA still valid", "", "", 2 * kDay - 60s, true},
      {"one second after the CA's NotAfter", "", "", 2 * kDay + 1s, false},
      {"ca policy, after the CA's NotAfter", "ca", "", 2 * kDay + 1s, false},
      {"CRL still current", "ca", "crl", kDay - 60s, true},
      {"after the CRL's next update", "ca", "crl", kDay + 1s, false},
      {"listed, after the CRL's next update", "", "crl", kDay + 1s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The configuration is built at real time, because TLSConfig itself would refuse a trust that
    // has already ended.
    skew = 0s;
    auto config = TLSConfig(options("certificate", c.policy, "ca", c.crl), clock);
    ASSERT_TRUE(config) << config.error().message();
    TestListener l(*config);
    // This handshake shows that the configuration works. The second uses the same listener and
    // certificate, so only the moved clock can change the verdict.
    EXPECT_EQ(sClient(l, clientCert("client")), true);
    skew = c.at;
    EXPECT_EQ(sClient(l, clientCert("client")), c.accepted);
  }
}

// The listener of a profile group: one server certificate, client certificates
// asked for from every certificate profile's CA.
TEST_F(GatewayTLS, GroupListener) {
  // A group has to have at least one member, and 17 are too many even when each is acceptable
  // alone.
  EXPECT_FALSE(ProfileTLSConfig({}));
  EXPECT_FALSE(ProfileTLSConfig(std::vector<TLSOptions>(17, options("password"))));
  // A refused member refuses the whole listener.
  EXPECT_FALSE(ProfileTLSConfig({options("password"), options("certificate", "ca", "ca_no_cert_sign")}));

  struct Case {
    std::string name;
    std::vector<TLSOptions> inputs;
    int verifyMode;
    std::vector<std::string> client;
    bool accepted;
  };
  // SSL_VERIFY_PEER alone asks for a certificate but lets a client without one through, as a group
  // with password members needs. With the second flag a missing certificate ends the handshake.
  const int ask = SSL_VERIFY_PEER;
  const int require = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  // A mixed group tolerates a missing certificate, not a bad one: a stranger's or a revoked
  // certificate is refused in the handshake even though a password member exists.
  const std::vector<Case> cases = {
      {"password only, no certificate", {options("password"), options("password")}, SSL_VERIFY_NONE, {}, true},
      {"certificates only, none sent", {options("certificate", "ca", "ca")}, require, {}, false},
      {"certificates only, one sent", {options("certificate", "ca", "ca")}, require, clientCert("client"), true},
      {"mixed, none sent", {options("password"), options("certificate", "ca", "ca")}, ask, {}, true},
      {"mixed, the CA's client", {options("password"), options("certificate", "ca", "ca")}, ask,
       clientCert("client"), true},
      {"mixed, another CA's client", {options("password"), options("certificate", "ca", "ca")}, ask,
       clientCert("stranger"), false},
      {"mixed, revoked client", {options("password"), options("certificate", "ca", "ca", "crl_revoked_client")},
       ask, clientCert("client"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = ProfileTLSConfig(c.inputs);
    ASSERT_TRUE(listener) << listener.error().message();
    // Checks and deadlines are parallel to the inputs, one entry each in the same order, so index
    // i means the same profile in all three.
    ASSERT_EQ(listener->checks.size(), c.inputs.size());
    ASSERT_EQ(listener->deadlines.size(), c.inputs.size());
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      const bool certificate = c.inputs[i].AuthMode == "certificate";
      // A password member keeps its place with an empty check and the zero time, where a
      // certificate member has a real check and deadline.
      EXPECT_EQ(static_cast<bool>(listener->checks[i]), certificate) << i;
      EXPECT_EQ(listener->deadlines[i] != SystemTime{}, certificate) << i;
    }
    // Read from the OpenSSL context itself, since one handshake alone would not tell asking from
    // requiring when a certificate is sent.
    EXPECT_EQ(SSL_CTX_get_verify_mode(static_cast<SSL_CTX*>(listener->config.nativeHandle())), c.verifyMode);
    TestListener l(listener->config);
    std::string out;
    EXPECT_EQ(sClient(l, c.client, &out), c.accepted) << out;
  }
}

}  // namespace
}  // namespace kiv::sslgateway
