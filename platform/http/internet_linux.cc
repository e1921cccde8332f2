// The internet API over libcurl (multi interface, one transfer per request,
// driven on the calling thread) with OpenSSL, both loaded on first use.
//
// A session keeps idle transfers, each a multi handle with its easy handle,
// per server; the multi handle's connection cache keeps the server's
// connection open between requests, so requests in a row reuse it. DNS
// answers are shared through one share handle per session.
// Connections themselves are never shared between transfers, because the
// transfer library does not support that across threads.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/handle_linux.h"
#include "platform/http/internet.h"
#include "platform/http/internet_internal.h"
#include "platform/last_error.h"
#include "platform/process/dlopen_note.h"

namespace platform::http {

PLATFORM_DLOPEN_NOTE(curl_note,
                     R"([{"feature":"https","description":"HTTPS requests: the uploads",)"
                     R"("priority":"recommended","soname":["libcurl.so.4"]}])");
PLATFORM_DLOPEN_NOTE(ssl_note,
                     R"([{"feature":"https","description":"the TLS library libcurl runs on",)"
                     R"("priority":"recommended","soname":["libssl.so.3"]}])");
PLATFORM_DLOPEN_NOTE(crypto_note,
                     R"([{"feature":"https","description":"certificates of the CA file settings",)"
                     R"("priority":"recommended","soname":["libcrypto.so.3"]}])");

// ---- The transfer library ----
//
// libcurl and the OpenSSL under it are loaded on the first request rather
// than with the process: a host that loads the recorder pays for them only
// once it uploads. The trust store that TLS connections verify against is
// made once per process and shared.
namespace internal {

// The functions the internet API calls, bound by name.
struct TransferLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_version_info) version_info;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_pause) easy_pause;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_timeout) multi_timeout;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_share_init) share_init;
  decltype(&curl_share_setopt) share_setopt;
  decltype(&curl_share_cleanup) share_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;

  decltype(&BIO_new_mem_buf) bio_new_mem_buf;
  decltype(&BIO_free) bio_free;
  decltype(&PEM_read_bio_X509) pem_read_bio_x509;
  decltype(&PEM_read_bio_X509_AUX) pem_read_bio_x509_aux;
  decltype(&X509_free) x509_free;
  decltype(&ERR_clear_error) err_clear_error;
  decltype(&X509_STORE_new) store_new;
  decltype(&X509_STORE_free) store_free;
  decltype(&X509_STORE_add_cert) store_add_cert;
  decltype(&X509_STORE_set_flags) store_set_flags;
  decltype(&X509_STORE_load_path) store_load_path;
  decltype(&X509_STORE_get0_objects) store_get0_objects;
  decltype(&OPENSSL_sk_num) stack_num;
  decltype(&OPENSSL_sk_value) stack_value;
  decltype(&X509_OBJECT_get0_X509) object_get0_x509;
  decltype(&X509_check_purpose) check_purpose;
  decltype(&SSL_CTX_set1_cert_store) ctx_set1_cert_store;
  decltype(&SSL_CTX_get0_param) ctx_get0_param;
  decltype(&X509_VERIFY_PARAM_set1_host) param_set1_host;
  decltype(&X509_VERIFY_PARAM_set1_ip_asc) param_set1_ip_asc;
};

namespace {

// Why the libraries could not be had (the loader's reason), once known.
std::string* load_problem = nullptr;

template <typename F>
bool Bind(void* library, const char* name, F* function) {
  *function = reinterpret_cast<F>(dlsym(library, name));
  if (*function == nullptr) load_problem = new std::string(std::string(name) + " is missing");
  return *function != nullptr;
}

// ---- Close-on-exec sockets ----
//
// The transfer library makes its sockets without close-on-exec (each multi
// handle's wake-up pair, the pair of each name resolution, each connection),
// so every program the host starts would hold them. Its imports of socket
// and socketpair are pointed at versions that add SOCK_CLOEXEC.

using SocketFunction = int (*)(int, int, int);
using SocketPairFunction = int (*)(int, int, int, int*);
SocketFunction system_socket = nullptr;
SocketPairFunction system_socketpair = nullptr;

int CloseOnExecSocket(int domain, int type, int protocol) {
  return system_socket(domain, type | SOCK_CLOEXEC, protocol);
}

int CloseOnExecSocketPair(int domain, int type, int protocol, int* pair) {
  return system_socketpair(domain, type | SOCK_CLOEXEC, protocol, pair);
}

#if defined(__x86_64__)
constexpr uint32_t kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr uint32_t kGlobalData = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr uint32_t kGlobalData = R_AARCH64_GLOB_DAT;
#endif

struct RelroRange {
  ElfW(Addr) base;
  uintptr_t begin = 0;
  uintptr_t end = 0;
};

// Points the import slots of socket and socketpair in the loaded object
// `library` at the functions above. Slots in the object's read-only
// relocation segment are made writable for the store and read-only again.
void RedirectSocketImports(void* library) {
#if defined(__x86_64__) || defined(__aarch64__)
  system_socket = reinterpret_cast<SocketFunction>(dlsym(RTLD_DEFAULT, "socket"));
  system_socketpair = reinterpret_cast<SocketPairFunction>(dlsym(RTLD_DEFAULT, "socketpair"));
  link_map* map = nullptr;
  if (system_socket == nullptr || system_socketpair == nullptr ||
      dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    return;
  }
  const ElfW(Addr) base = map->l_addr;
  // The loader has made most of these addresses absolute; some systems keep
  // them relative to the base.
  const auto address = [base](ElfW(Addr) value) { return value < base ? base + value : value; };
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Rela) * tables[2] = {nullptr, nullptr};
  size_t sizes[2] = {0, 0};
  for (const ElfW(Dyn)* entry = map->l_ld; entry->d_tag != DT_NULL; ++entry) {
    switch (entry->d_tag) {
      case DT_SYMTAB:
        symbols = reinterpret_cast<const ElfW(Sym)*>(address(entry->d_un.d_ptr));
        break;
      case DT_STRTAB:
        names = reinterpret_cast<const char*>(address(entry->d_un.d_ptr));
        break;
      case DT_JMPREL:
        tables[0] = reinterpret_cast<const ElfW(Rela)*>(address(entry->d_un.d_ptr));
        break;
      case DT_PLTRELSZ:
        sizes[0] = entry->d_un.d_val;
        break;
      case DT_RELA:
        tables[1] = reinterpret_cast<const ElfW(Rela)*>(address(entry->d_un.d_ptr));
        break;
      case DT_RELASZ:
        sizes[1] = entry->d_un.d_val;
        break;
      default:
        break;
    }
  }
  if (symbols == nullptr || names == nullptr) return;
  RelroRange relro{base};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* range = static_cast<RelroRange*>(data);
        if (info->dlpi_addr != range->base) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          if (header.p_type != PT_GNU_RELRO) continue;
          range->begin = info->dlpi_addr + header.p_vaddr;
          range->end = range->begin + header.p_memsz;
        }
        return 1;
      },
      &relro);
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (int t = 0; t < 2; ++t) {
    if (tables[t] == nullptr) continue;
    for (size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& relocation = tables[t][i];
      const uint32_t type = static_cast<uint32_t>(ELF64_R_TYPE(relocation.r_info));
      if (type != kJumpSlot && type != kGlobalData) continue;
      const char* name = names + symbols[ELF64_R_SYM(relocation.r_info)].st_name;
      void* target = nullptr;
      if (std::strcmp(name, "socket") == 0) {
        target = reinterpret_cast<void*>(&CloseOnExecSocket);
      } else if (std::strcmp(name, "socketpair") == 0) {
        target = reinterpret_cast<void*>(&CloseOnExecSocketPair);
      } else {
        continue;
      }
      const uintptr_t slot = base + relocation.r_offset;
      const bool read_only = slot >= relro.begin && slot < relro.end;
      void* slot_page = reinterpret_cast<void*>(slot & ~(page - 1));
      if (read_only && mprotect(slot_page, page, PROT_READ | PROT_WRITE) != 0) continue;
      __atomic_store_n(reinterpret_cast<void**>(slot), target, __ATOMIC_RELEASE);
      if (read_only) mprotect(slot_page, page, PROT_READ);
    }
  }
#else
  (void)library;
#endif
}

bool BindAll(TransferLibrary* t) {
  const auto loader_problem = [] {
    const char* reason = dlerror();
    load_problem = new std::string(reason != nullptr ? reason : "unknown reason");
    return false;
  };
  // Kept open for the life of the process: transfers may run until exit.
  void* curl = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (curl == nullptr) return loader_problem();
  RedirectSocketImports(curl);
  // The TLS libraries the transfer library itself was loaded with.
  void* ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (ssl == nullptr) return loader_problem();
  void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (crypto == nullptr) return loader_problem();
  return Bind(curl, "curl_global_init", &t->global_init) &&
         Bind(curl, "curl_version_info", &t->version_info) &&
         Bind(curl, "curl_easy_init", &t->easy_init) &&
         Bind(curl, "curl_easy_cleanup", &t->easy_cleanup) &&
         Bind(curl, "curl_easy_reset", &t->easy_reset) &&
         Bind(curl, "curl_easy_setopt", &t->easy_setopt) &&
         Bind(curl, "curl_easy_getinfo", &t->easy_getinfo) &&
         Bind(curl, "curl_easy_pause", &t->easy_pause) &&
         Bind(curl, "curl_multi_init", &t->multi_init) &&
         Bind(curl, "curl_multi_cleanup", &t->multi_cleanup) &&
         Bind(curl, "curl_multi_add_handle", &t->multi_add_handle) &&
         Bind(curl, "curl_multi_remove_handle", &t->multi_remove_handle) &&
         Bind(curl, "curl_multi_perform", &t->multi_perform) &&
         Bind(curl, "curl_multi_poll", &t->multi_poll) &&
         Bind(curl, "curl_multi_timeout", &t->multi_timeout) &&
         Bind(curl, "curl_multi_info_read", &t->multi_info_read) &&
         Bind(curl, "curl_share_init", &t->share_init) &&
         Bind(curl, "curl_share_setopt", &t->share_setopt) &&
         Bind(curl, "curl_share_cleanup", &t->share_cleanup) &&
         Bind(curl, "curl_slist_append", &t->slist_append) &&
         Bind(curl, "curl_slist_free_all", &t->slist_free_all) &&
         Bind(crypto, "BIO_new_mem_buf", &t->bio_new_mem_buf) &&
         Bind(crypto, "BIO_free", &t->bio_free) &&
         Bind(crypto, "PEM_read_bio_X509", &t->pem_read_bio_x509) &&
         Bind(crypto, "PEM_read_bio_X509_AUX", &t->pem_read_bio_x509_aux) &&
         Bind(crypto, "X509_free", &t->x509_free) &&
         Bind(crypto, "ERR_clear_error", &t->err_clear_error) &&
         Bind(crypto, "X509_STORE_new", &t->store_new) &&
         Bind(crypto, "X509_STORE_free", &t->store_free) &&
         Bind(crypto, "X509_STORE_add_cert", &t->store_add_cert) &&
         Bind(crypto, "X509_STORE_set_flags", &t->store_set_flags) &&
         Bind(crypto, "X509_STORE_load_path", &t->store_load_path) &&
         Bind(crypto, "X509_STORE_get0_objects", &t->store_get0_objects) &&
         Bind(crypto, "OPENSSL_sk_num", &t->stack_num) &&
         Bind(crypto, "OPENSSL_sk_value", &t->stack_value) &&
         Bind(crypto, "X509_OBJECT_get0_X509", &t->object_get0_x509) &&
         Bind(crypto, "X509_check_purpose", &t->check_purpose) &&
         Bind(ssl, "SSL_CTX_set1_cert_store", &t->ctx_set1_cert_store) &&
         Bind(ssl, "SSL_CTX_get0_param", &t->ctx_get0_param) &&
         Bind(crypto, "X509_VERIFY_PARAM_set1_host", &t->param_set1_host) &&
         Bind(crypto, "X509_VERIFY_PARAM_set1_ip_asc", &t->param_set1_ip_asc);
}

// A CA bundle of a few hundred certificates is well under a megabyte.
constexpr off_t kMaxCaFileBytes = off_t{4} << 20;

// The text of the CA file `path` into *text; otherwise the reason it cannot
// be read ("cannot be read: ..."). Opened without blocking and read only
// when it is a regular file of at most kMaxCaFileBytes: a FIFO would make
// the open (or the read) wait for a writer for ever, and a device such as
// /dev/zero would fill the process.
std::string ReadCaFile(const char* path, std::string* text) {
  const std::string too_large =
      "cannot be read: it is larger than " + std::to_string(kMaxCaFileBytes) + " bytes";
  const char* kind = nullptr;
  const int fd = linux_impl::OpenRegularFile(AT_FDCWD, path, &kind);
  if (fd < 0) {
    if (kind != nullptr)
      return std::string("cannot be read: it is ") + kind + ", not a regular file";
    return std::string("cannot be read: ") + std::strerror(errno);
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > kMaxCaFileBytes) {
    close(fd);
    return too_large;
  }
  std::string read_text;
  char buffer[8192];
  int error = 0;
  // One byte over the limit tells a file that grew since from one that fits.
  while (read_text.size() <= static_cast<size_t>(kMaxCaFileBytes)) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    read_text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (error != 0) return std::string("cannot be read: ") + std::strerror(error);
  if (read_text.size() > static_cast<size_t>(kMaxCaFileBytes)) return too_large;
  *text = std::move(read_text);
  return std::string();
}

bool IsDirectory(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A store with the verification flags the transfer library sets on its own.
X509_STORE* NewStore(const TransferLibrary& t) {
  X509_STORE* store = t.store_new();
  if (store != nullptr)
    t.store_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// The system's certificates (the transfer library's default bundle and
// folder of hashed certificates, read as needed) and those of `pem`.
X509_STORE* MakeTrustStore(const TransferLibrary& t, const std::string& pem) {
  X509_STORE* store = NewStore(t);
  if (store == nullptr) return nullptr;
  const auto add_certificates = [&t, store](const std::string& text) {
    if (text.empty()) return;
    if (BIO* bio = t.bio_new_mem_buf(text.data(), static_cast<int>(text.size()))) {
      // Also "TRUSTED CERTIFICATE" blocks, as bundles may hold.
      while (X509* certificate = t.pem_read_bio_x509_aux(bio, nullptr, nullptr, nullptr)) {
        t.store_add_cert(store, certificate);  // a duplicate is not an error
        t.x509_free(certificate);
      }
      t.bio_free(bio);
    }
  };
  const curl_version_info_data* info = t.version_info(CURLVERSION_NOW);
  if (info != nullptr && info->age >= CURLVERSION_SEVENTH) {
    // The bundle is read here (close-on-exec, bounded) rather than by the
    // TLS library; its folder of hashed certificates, which the TLS library
    // would open during handshakes, only stands in when there is no bundle.
    std::string bundle;
    if (info->cainfo != nullptr && ReadCaFile(info->cainfo, &bundle).empty()) {
      add_certificates(bundle);
    } else if (IsDirectory(info->capath)) {
      t.store_load_path(store, info->capath);
    }
  }
  add_certificates(pem);
  // A certificate's extensions are decoded and cached on first use, and a
  // chain check can cache those of a store certificate while another
  // connection reads them: decode them all now, before the store is shared.
  const auto* objects = reinterpret_cast<const OPENSSL_STACK*>(t.store_get0_objects(store));
  const int count = objects != nullptr ? t.stack_num(objects) : 0;
  for (int i = 0; i < count; ++i) {
    auto* object = static_cast<X509_OBJECT*>(t.stack_value(objects, i));
    if (X509* certificate = t.object_get0_x509(object)) t.check_purpose(certificate, -1, 0);
  }
  t.err_clear_error();
  return store;
}

}  // namespace

// The loaded and initialised libraries, or null (for the life of the
// process) when one of them or one of its functions is missing.
const TransferLibrary* Transfer() {
  static const TransferLibrary* const library = []() -> const TransferLibrary* {
    auto* t = new TransferLibrary{};
    if (!BindAll(t)) {
      delete t;
      return nullptr;
    }
    if (t->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      load_problem = new std::string("libcurl.so.4 does not start");
      delete t;
      return nullptr;
    }
    return t;
  }();
  return library;
}

// Why Transfer() is null, in words.
std::string TransferLoadProblem() {
  Transfer();
  return "the transfer library cannot be loaded: " +
         (load_problem != nullptr ? *load_problem : std::string("unknown reason"));
}

// The trust store for connections that also trust the certificates of
// `extra_pem` (empty for none): the system's trust store plus those
// certificates, made once per process and `extra_pem` (a host has one) and
// kept for the life of the process; the caller takes no ownership and
// attaches it with SSL_CTX_set1_cert_store. Null when the libraries are
// missing.
std::mutex& TrustStoresMutex() {
  static std::mutex* const mutex = [] {
    auto* made = new std::mutex;
    // Held across a fork, so that a child finds the table whole.
    pthread_atfork([] { TrustStoresMutex().lock(); }, [] { TrustStoresMutex().unlock(); },
                   [] { TrustStoresMutex().unlock(); });
    return made;
  }();
  return *mutex;
}

X509_STORE* SharedTrustStore(const std::string& extra_pem) {
  const TransferLibrary* t = Transfer();
  if (t == nullptr) return nullptr;
  static auto* const stores = new std::map<std::string, X509_STORE*>;
  std::lock_guard<std::mutex> lock(TrustStoresMutex());
  X509_STORE*& store = (*stores)[extra_pem];
  if (store == nullptr) store = MakeTrustStore(*t, extra_pem);
  return store;
}

}  // namespace internal

namespace {

// Longest wait between two looks at a request's cancel flag.
constexpr int kCancelPollMillis = 50;
// Body bytes kept ahead of the reader before the transfer is paused.
constexpr size_t kMaxPendingBody = 1 << 20;
// Idle transfers a session keeps.
constexpr size_t kMaxIdleTransfers = 20;
// Stands for "no limit" where the transfer library needs a number.
constexpr long kNoLimitMillis = 0x7FFFFFFF;
constexpr uint32_t kObjectMagic = 0x494E4554;  // "INET"

// Time-outs in milliseconds; 0 and 0xFFFFFFFF mean no limit.
struct Timeouts {
  std::atomic<uint32_t> connect{60000};
  std::atomic<uint32_t> send{30000};
  std::atomic<uint32_t> receive{30000};

  void CopyFrom(const Timeouts& other) {
    connect.store(other.connect.load());
    send.store(other.send.load());
    receive.store(other.receive.load());
  }
  // The atomic slot of a time-out option, or null.
  std::atomic<uint32_t>* Slot(uint32_t option) {
    switch (option) {
      case kOptionConnectTimeout:
        return &connect;
      case kOptionSendTimeout:
        return &send;
      case kOptionReceiveTimeout:
        return &receive;
      default:
        return nullptr;
    }
  }
};

// The transfer library's functions; only called once a session found the
// library loaded (no transfer exists otherwise).
const internal::TransferLibrary& Lib() { return *internal::Transfer(); }

bool IsNoLimit(uint32_t millis) { return millis == 0 || millis == 0xFFFFFFFF; }

int64_t NowMillis() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The reason in words of this thread's last failed transfer.
thread_local std::string t_error_text;

template <typename T>
T Fail(uint32_t error, T result) {
  SetLastError(error);
  return result;
}

// ---- Text checks ----

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A host name, an IPv4 address or a bracketed IPv6 address: nothing that
// could change where the URL built from it points.
bool IsAcceptableHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (unsigned char c : host.substr(1, host.size() - 2)) {
      if (!(std::isxdigit(c) || c == ':' || c == '.')) return false;
    }
    return true;
  }
  for (unsigned char c : host) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::strchr("/\\?#@[]:%", c) != nullptr) return false;
  }
  return true;
}

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return lower;
}

// ---- Error mapping ----

uint32_t ErrorFromCurl(CURLcode code, CURL* easy) {
  switch (code) {
    case CURLE_OK:
      return 0;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kErrorInternetUnrecognizedScheme;
    case CURLE_URL_MALFORMAT:
      return kErrorInternetInvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return kErrorInternetNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return kErrorInternetCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return kErrorInternetTimeout;
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      Lib().easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        return kErrorInternetSecCertCnInvalid;
      }
      if (verify == X509_V_ERR_CERT_NOT_YET_VALID || verify == X509_V_ERR_CERT_HAS_EXPIRED) {
        return kErrorInternetSecCertDateInvalid;
      }
      return kErrorInternetInvalidCa;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return kErrorInternetSecurityChannelError;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return kErrorInternetConnectionReset;
    case CURLE_PARTIAL_FILE:
      return kErrorInternetConnectionAborted;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return kErrorHttpInvalidServerResponse;
    case CURLE_BAD_CONTENT_ENCODING:
      return kErrorInternetDecodingFailed;
    case CURLE_ABORTED_BY_CALLBACK:
      return kErrorInternetOperationCancelled;
    case CURLE_OUT_OF_MEMORY:
      return kErrorNotEnoughMemory;
    default:
      return kErrorInternetInternalError;
  }
}

// ---- Objects ----

enum class Kind { kSession, kConnection, kRequest };

}  // namespace

struct InternetObject {
  explicit InternetObject(Kind object_kind) : kind(object_kind) {}
  virtual ~InternetObject() { magic = 0; }
  InternetObject(const InternetObject&) = delete;
  InternetObject& operator=(const InternetObject&) = delete;

  uint32_t magic = kObjectMagic;
  const Kind kind;
  // The reference that the open handle stands for; CloseHandle drops it.
  std::shared_ptr<InternetObject> self;
};

namespace {

// One transfer's handles: a multi handle (whose connection cache keeps the
// server's connection between requests) and its easy handle.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Transfer() {
    if (easy != nullptr) Lib().easy_cleanup(easy);
    if (multi != nullptr) Lib().multi_cleanup(multi);
  }
};

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user);
void UnlockShare(CURL*, curl_lock_data data, void* user);
bool HoldsCertificate(const internal::TransferLibrary& lib, const std::string& pem_text);

struct Session : InternetObject {
  Session() : InternetObject(Kind::kSession) {}
  ~Session() override {
    idle.clear();
    if (share != nullptr) Lib().share_cleanup(share);
  }

  std::string agent;
  uint32_t access_type = kOpenTypePreconfig;
  Timeouts timeouts;
  std::atomic<bool> closed{false};

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  // The PEM text of DRAVOLK_CA_FILE, whose certificates every TLS
  // connection trusts beside the system's.
  std::string extra_certificates;
  std::string extra_file;  // its path
  bool extra_file_given = false;
  bool extra_certificates_failed = false;
  // Null when the transfer library could not be loaded: requests then fail.
  const internal::TransferLibrary* library = nullptr;
  std::once_flag library_once;

  std::mutex idle_mutex;
  // Idle transfers by server key ("https://host:port"); guarded by idle_mutex.
  std::multimap<std::string, std::unique_ptr<Transfer>> idle;

  // Loads the transfer library on the session's first request, so that a
  // host pays for it only once it sends one. False when it is missing.
  bool EnsureLibrary() {
    std::call_once(library_once, [this] {
      const internal::TransferLibrary* loaded = internal::Transfer();
      if (loaded == nullptr) return;
      share = loaded->share_init();
      if (share == nullptr) return;
      loaded->share_setopt(share, CURLSHOPT_LOCKFUNC, LockShare);
      loaded->share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
      loaded->share_setopt(share, CURLSHOPT_USERDATA, this);
      loaded->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      if (extra_file_given && !extra_certificates_failed &&
          !HoldsCertificate(*loaded, extra_certificates)) {
        extra_certificates_failed = true;
      }
      library = loaded;
    });
    return library != nullptr;
  }

  std::unique_ptr<Transfer> TakeTransfer(const std::string& key) {
    {
      std::lock_guard<std::mutex> lock(idle_mutex);
      auto it = idle.find(key);
      if (it == idle.end() && idle.size() >= kMaxIdleTransfers) it = idle.begin();
      if (it != idle.end()) {
        std::unique_ptr<Transfer> transfer = std::move(it->second);
        idle.erase(it);
        return transfer;
      }
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->multi = Lib().multi_init();
    transfer->easy = Lib().easy_init();
    if (transfer->multi == nullptr || transfer->easy == nullptr) return nullptr;
    return transfer;
  }

  void ReturnTransfer(const std::string& key, std::unique_ptr<Transfer> transfer) {
    Lib().easy_reset(transfer->easy);
    std::lock_guard<std::mutex> lock(idle_mutex);
    if (idle.size() >= kMaxIdleTransfers) return;  // freed here
    idle.emplace(key, std::move(transfer));
  }
};

struct Connection : InternetObject {
  Connection() : InternetObject(Kind::kConnection) {}
  std::shared_ptr<Session> session;
  std::string host;
  uint16_t port = 0;
  Timeouts timeouts;
  std::atomic<uint32_t> max_connections{0};
};

struct Request : InternetObject {
  Request() : InternetObject(Kind::kRequest) {}
  ~Request() override {
    Detach();
    if (header_list != nullptr) Lib().slist_free_all(header_list);
    if (transfer != nullptr) connection->session->ReturnTransfer(key, std::move(transfer));
  }

  enum class State { kOpened, kSending, kSent, kFailed };

  std::shared_ptr<Connection> connection;
  std::string key;  // the session's key of the server
  std::string url;
  std::string verb;
  uint32_t flags = 0;
  const std::atomic<bool>* cancel = nullptr;
  Timeouts timeouts;
  bool decoding = false;

  std::vector<std::string> added_headers;  // "Name: value", as given
  curl_slist* header_list = nullptr;
  std::string_view body;  // the caller's bytes, valid until the handle is closed

  std::unique_ptr<Transfer> transfer;
  bool attached = false;  // the easy handle is in the multi handle
  State state = State::kOpened;

  // Response, filled by the callbacks on this thread.
  std::vector<std::string> lines;  // of the response being received
  uint32_t status = 0;
  bool headers_complete = false;
  std::string pending;  // body bytes not read yet, from pending_offset
  size_t pending_offset = 0;
  bool paused = false;
  bool finished = false;      // the transfer ended (well or not)
  uint32_t finish_error = 0;  // why it ended, 0 for a complete transfer
  std::string finish_text;    // and in words
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Progress, for the idle time-outs.
  bool connected = false;
  int64_t last_activity = 0;
  curl_off_t uploaded = 0;
  curl_off_t downloaded = 0;

  bool Cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_acquire); }
  size_t PendingSize() const { return pending.size() - pending_offset; }

  void Detach() {
    if (attached) {
      Lib().multi_remove_handle(transfer->multi, transfer->easy);
      attached = false;
    }
  }

  // Ends the transfer early with `error`.
  void Abort(uint32_t error) {
    Detach();
    finished = true;
    finish_error = error;
    finish_text = error == kErrorInternetTimeout              ? "timed out"
                  : error == kErrorInternetOperationCancelled ? "cancelled"
                                                              : "";
  }

  // The reply's header block outgrew what the transfer library takes (it
  // fails as if memory ran out).
  bool HeadersTooLarge(CURLcode code) const {
    return code == CURLE_OUT_OF_MEMORY && connected && !headers_complete;
  }

  // The transfer library's reason; the CA file's path when it is the cause,
  // and what the reply did wrong when it broke the protocol.
  std::string ReasonFor(CURLcode code) const {
    const Session& session = *connection->session;
    if (code == CURLE_SSL_CACERT_BADFILE && session.extra_certificates_failed) {
      return "the CA file " + session.extra_file + " cannot be read or holds no certificate";
    }
    if (HeadersTooLarge(code)) {
      return "the reply is malformed: its headers are too large (a line of 100 KiB or more)";
    }
    std::string reason = error_buffer[0] != '\0'
                             ? std::string(error_buffer)
                             : "transfer error " + std::to_string(static_cast<int>(code));
    if (code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_BAD_CONTENT_ENCODING ||
        code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM) {
      return "the reply is malformed: " + reason;
    }
    return reason;
  }

  // Reads the finished transfer's result from the multi handle.
  void CollectResult() {
    int left = 0;
    while (CURLMsg* message = Lib().multi_info_read(transfer->multi, &left)) {
      if (message->msg != CURLMSG_DONE || message->easy_handle != transfer->easy) continue;
      finished = true;
      const CURLcode result = message->data.result;
      finish_error = HeadersTooLarge(result) ? kErrorHttpInvalidServerResponse
                                             : ErrorFromCurl(result, transfer->easy);
      if (result != CURLE_OK) finish_text = ReasonFor(result);
    }
  }

  // Runs the transfer until `reached()` holds or the transfer ends. True
  // when reached() holds or the transfer ended completely; false with the
  // last error set when it failed, timed out or was cancelled first.
  template <typename Predicate>
  bool Drive(Predicate reached) {
    for (;;) {
      if (reached()) return true;
      if (finished) {
        if (finish_error != 0) {
          t_error_text = finish_text;
          return Fail(finish_error, false);
        }
        return true;
      }
      if (Cancelled()) {
        Abort(kErrorInternetOperationCancelled);
        continue;
      }
      int running = 0;
      if (Lib().multi_perform(transfer->multi, &running) != CURLM_OK) {
        Abort(kErrorInternetInternalError);
        continue;
      }
      CollectResult();
      if (reached() || finished) continue;

      int wait = kCancelPollMillis;
      if (connected) {
        const bool sending = uploaded < static_cast<curl_off_t>(body.size());
        const uint32_t limit = sending ? timeouts.send.load() : timeouts.receive.load();
        if (!IsNoLimit(limit)) {
          const int64_t left = last_activity + limit - NowMillis();
          if (left <= 0) {
            Abort(kErrorInternetTimeout);
            continue;
          }
          wait = static_cast<int>(std::min<int64_t>(wait, left));
        }
      }
      long transfer_wait = -1;
      Lib().multi_timeout(transfer->multi, &transfer_wait);
      if (transfer_wait >= 0 && transfer_wait < wait) wait = static_cast<int>(transfer_wait);
      if (wait > 0) Lib().multi_poll(transfer->multi, nullptr, 0, wait, nullptr);
    }
  }
};

// ---- Transfer callbacks (run on the thread that drives the request) ----

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* request = static_cast<Request*>(user);
  const size_t length = size * count;
  request->last_activity = NowMillis();
  if (request->headers_complete) return length;  // trailers
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    request->lines.clear();
    request->lines.emplace_back(line);
    request->status = 0;
    const size_t blank = line.find(' ');
    if (blank != std::string_view::npos) {
      uint32_t status = 0;
      int digits = 0;
      for (size_t i = blank + 1; i < line.size() && digits < 3; ++i, ++digits) {
        if (line[i] < '0' || line[i] > '9') break;
        status = status * 10 + static_cast<uint32_t>(line[i] - '0');
      }
      if (digits == 3) request->status = status;
    }
  } else if (line.empty()) {
    if (request->status >= 200) request->headers_complete = true;
  } else if (!request->lines.empty()) {
    request->lines.emplace_back(line);
  }
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* request = static_cast<Request*>(user);
  const size_t length = size * count;
  request->last_activity = NowMillis();
  if (request->PendingSize() >= kMaxPendingBody) {
    request->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (request->pending_offset > 0 && request->pending_offset >= request->pending.size() / 2) {
    request->pending.erase(0, request->pending_offset);
    request->pending_offset = 0;
  }
  request->pending.append(data, length);
  return length;
}

int OnProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* request = static_cast<Request*>(user);
  if (uploaded != request->uploaded || downloaded != request->downloaded) {
    request->uploaded = uploaded;
    request->downloaded = downloaded;
    request->last_activity = NowMillis();
  }
  return request->Cancelled() ? 1 : 0;
}

int OnConnected(void* user, char*, char*, int, int) {
  auto* request = static_cast<Request*>(user);
  request->connected = true;
  request->last_activity = NowMillis();
  return CURL_PREREQFUNC_OK;
}

CURLcode OnTlsContext(CURL*, void* context, void* user) {
  auto* request = static_cast<Request*>(user);
  Session* session = request->connection->session.get();
  if (session->extra_certificates_failed) return CURLE_SSL_CACERT_BADFILE;
  auto* tls = static_cast<SSL_CTX*>(context);
  const internal::TransferLibrary& lib = Lib();
  // One store for the process (per extra file), not one parse per
  // connection: reading the system's bundle costs tens of milliseconds.
  X509_STORE* store = internal::SharedTrustStore(session->extra_certificates);
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  lib.ctx_set1_cert_store(tls, store);
  // The chain's verification checks the name too (the transfer library
  // checks it again), so that a wrong name is told from an unknown issuer.
  std::string_view host = request->connection->host;
  X509_VERIFY_PARAM* parameters = lib.ctx_get0_param(tls);
  if (!host.empty() && host.front() == '[') {
    const std::string address(host.substr(1, host.size() - 2));
    lib.param_set1_ip_asc(parameters, address.c_str());
  } else {
    in_addr ipv4;
    const std::string name(host);
    if (inet_pton(AF_INET, name.c_str(), &ipv4) == 1) {
      lib.param_set1_ip_asc(parameters, name.c_str());
    } else {
      lib.param_set1_host(parameters, name.c_str(), name.size());
    }
  }
  lib.err_clear_error();
  return CURLE_OK;
}

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Session*>(user)->share_locks[data].lock();
}
void UnlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<Session*>(user)->share_locks[data].unlock();
}

// Whether `pem_text` holds at least one certificate.
bool HoldsCertificate(const internal::TransferLibrary& lib, const std::string& pem_text) {
  BIO* pem = lib.bio_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size()));
  if (pem == nullptr) return false;
  X509* first = lib.pem_read_bio_x509(pem, nullptr, nullptr, nullptr);
  lib.bio_free(pem);
  lib.err_clear_error();
  if (first == nullptr) return false;
  lib.x509_free(first);
  return true;
}

template <typename T>
T* Cast(InternetHandle handle, Kind kind) {
  if (handle == nullptr || handle->magic != kObjectMagic) return nullptr;
  if (handle->kind != kind) return nullptr;
  return static_cast<T*>(handle);
}

// The error for a handle that is not of `kind`.
uint32_t BadHandleError(InternetHandle handle) {
  if (handle == nullptr || handle->magic != kObjectMagic) return kErrorInvalidHandle;
  return kErrorInternetIncorrectHandleType;
}

template <typename T>
InternetHandle Publish(std::shared_ptr<T> object) {
  T* raw = object.get();
  raw->self = std::move(object);
  return raw;
}

}  // namespace

InternetHandle OpenSession(std::string_view agent, uint32_t access_type) {
  if (internal::Faulted(FaultPoint::kOpenSession)) return nullptr;
  if (access_type != kOpenTypePreconfig && access_type != kOpenTypeDirect) {
    return Fail(kErrorInvalidParameter, nullptr);
  }
  if (HasLineBreakOrNul(agent)) return Fail(kErrorInvalidParameter, nullptr);
  auto session = std::make_shared<Session>();
  session->agent = std::string(agent);
  session->access_type = access_type;
  if (const char* ca_file = std::getenv("DRAVOLK_CA_FILE"); ca_file != nullptr && *ca_file) {
    session->extra_file_given = true;
    session->extra_file = ca_file;
    session->extra_certificates_failed =
        !internal::ReadCaFile(ca_file, &session->extra_certificates).empty();
  }
  return Publish(std::move(session));
}

bool SetOption(InternetHandle handle, uint32_t option, const void* buffer, uint32_t length) {
  if (internal::Faulted(FaultPoint::kSetOption)) return false;
  if (handle == nullptr || handle->magic != kObjectMagic) return Fail(kErrorInvalidHandle, false);
  if (buffer == nullptr || length != 4) return Fail(kErrorInvalidParameter, false);
  uint32_t value;
  std::memcpy(&value, buffer, 4);
  Timeouts* timeouts = nullptr;
  switch (handle->kind) {
    case Kind::kSession:
      timeouts = &static_cast<Session*>(handle)->timeouts;
      break;
    case Kind::kConnection: {
      auto* connection = static_cast<Connection*>(handle);
      if (option == kOptionMaxConnsPerServer) {
        connection->max_connections.store(value);
        return true;
      }
      timeouts = &connection->timeouts;
      break;
    }
    case Kind::kRequest: {
      auto* request = static_cast<Request*>(handle);
      if (request->state != Request::State::kOpened) {
        return Fail(kErrorInternetIncorrectHandleState, false);
      }
      if (option == kOptionHttpDecoding) {
        request->decoding = value != 0;
        return true;
      }
      timeouts = &request->timeouts;
      break;
    }
  }
  std::atomic<uint32_t>* slot = timeouts->Slot(option);
  if (slot == nullptr) return Fail(kErrorInternetInvalidOption, false);
  slot->store(value);
  return true;
}

InternetHandle Connect(InternetHandle session_handle, std::string_view server_name, uint16_t port,
                       uint32_t service, uint32_t) {
  if (internal::Faulted(FaultPoint::kConnect)) return nullptr;
  auto* session = Cast<Session>(session_handle, Kind::kSession);
  if (session == nullptr) return Fail(BadHandleError(session_handle), nullptr);
  if (session->closed.load()) return Fail(kErrorInvalidHandle, nullptr);
  if (service != kServiceHttp || port == 0) return Fail(kErrorInvalidParameter, nullptr);
  if (!IsAcceptableHost(server_name)) return Fail(kErrorInternetInvalidUrl, nullptr);
  auto connection = std::make_shared<Connection>();
  connection->session = std::static_pointer_cast<Session>(session->self);
  connection->host = std::string(server_name);
  connection->port = port;
  connection->timeouts.CopyFrom(session->timeouts);
  return Publish(std::move(connection));
}

InternetHandle OpenRequest(InternetHandle connection_handle, std::string_view verb,
                           std::string_view object_name, uint32_t flags,
                           const std::atomic<bool>* cancel) {
  t_error_text.clear();
  if (internal::Faulted(FaultPoint::kOpenRequest)) return nullptr;
  auto* connection = Cast<Connection>(connection_handle, Kind::kConnection);
  if (connection == nullptr) return Fail(BadHandleError(connection_handle), nullptr);
  if (!IsToken(verb)) return Fail(kErrorInvalidParameter, nullptr);
  if (object_name.empty() || object_name.front() != '/' ||
      object_name.find_first_of(std::string_view(" \r\n\0", 4)) != std::string_view::npos) {
    return Fail(kErrorInternetInvalidUrl, nullptr);
  }
  const std::string scheme = (flags & kFlagSecure) != 0 ? "https" : "http";
  const std::string server =
      scheme + "://" + connection->host + ":" + std::to_string(connection->port);
  auto request = std::make_shared<Request>();
  request->connection = std::static_pointer_cast<Connection>(connection->self);
  request->key = server;
  request->url = server + std::string(object_name.substr(0, object_name.find('#')));
  request->verb = std::string(verb);
  request->flags = flags;
  request->cancel = cancel;
  request->timeouts.CopyFrom(connection->timeouts);
  if (!connection->session->EnsureLibrary()) {
    t_error_text = internal::TransferLoadProblem();
    return Fail(kErrorInternetInternalError, nullptr);
  }
  request->transfer = connection->session->TakeTransfer(request->key);
  if (request->transfer == nullptr) return Fail(kErrorNotEnoughMemory, nullptr);
  return Publish(std::move(request));
}

bool AddRequestHeaders(InternetHandle request_handle, std::string_view headers, uint32_t) {
  if (internal::Faulted(FaultPoint::kAddRequestHeaders)) return false;
  auto* request = Cast<Request>(request_handle, Kind::kRequest);
  if (request == nullptr) return Fail(BadHandleError(request_handle), false);
  if (request->state != Request::State::kOpened) {
    return Fail(kErrorInternetIncorrectHandleState, false);
  }
  std::vector<std::string> lines;
  while (!headers.empty()) {
    const size_t end = headers.find("\r\n");
    std::string_view line = headers.substr(0, end);
    headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 2);
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)) ||
        HasLineBreakOrNul(line)) {
      return Fail(kErrorHttpInvalidHeader, false);
    }
    lines.emplace_back(line);
  }
  for (std::string& line : lines) request->added_headers.push_back(std::move(line));
  return true;
}

bool SendRequest(InternetHandle request_handle, const void* optional, uint32_t optional_length) {
  t_error_text.clear();
  if (internal::Faulted(FaultPoint::kSendRequest)) return false;
  auto* request = Cast<Request>(request_handle, Kind::kRequest);
  if (request == nullptr) return Fail(BadHandleError(request_handle), false);
  if (request->state != Request::State::kOpened) {
    return Fail(kErrorInternetIncorrectHandleState, false);
  }
  if (optional_length > 0 && optional == nullptr) return Fail(kErrorInvalidParameter, false);
  request->state = Request::State::kSending;
  Session* session = request->connection->session.get();
  CURL* easy = request->transfer->easy;

  // The caller's headers; an empty value goes out as "Name;" (the library's
  // way of sending a header without a value), and the headers the library
  // would add on its own are suppressed unless the caller gave them.
  bool has_accept = false, has_expect = false, has_content_type = false;
  for (const std::string& line : request->added_headers) {
    const size_t colon = line.find(':');
    const std::string name = LowerAscii(std::string_view(line).substr(0, colon));
    has_accept |= name == "accept";
    has_expect |= name == "expect";
    has_content_type |= name == "content-type";
    std::string entry = line;
    if (line.find_first_not_of(" \t", colon + 1) == std::string::npos) {
      entry = line.substr(0, colon) + ";";
    }
    request->header_list = Lib().slist_append(request->header_list, entry.c_str());
  }
  if (!has_accept) request->header_list = Lib().slist_append(request->header_list, "Accept:");
  if (!has_expect) request->header_list = Lib().slist_append(request->header_list, "Expect:");
  if (!has_content_type) {
    request->header_list = Lib().slist_append(request->header_list, "Content-Type:");
  }
  if (request->header_list == nullptr) return Fail(kErrorNotEnoughMemory, false);

  Lib().easy_setopt(easy, CURLOPT_ERRORBUFFER, request->error_buffer);
  Lib().easy_setopt(easy, CURLOPT_URL, request->url.c_str());
  Lib().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  Lib().easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  Lib().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  Lib().easy_setopt(easy, CURLOPT_SHARE, session->share);
  Lib().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  Lib().easy_setopt(easy, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  Lib().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (session->access_type == kOpenTypeDirect) Lib().easy_setopt(easy, CURLOPT_NOPROXY, "*");
  if (!session->agent.empty()) Lib().easy_setopt(easy, CURLOPT_USERAGENT, session->agent.c_str());
  Lib().easy_setopt(easy, CURLOPT_HTTPHEADER, request->header_list);
  if ((request->flags & kFlagKeepConnection) == 0)
    Lib().easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  if (request->decoding) Lib().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");

  Lib().easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  Lib().easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  Lib().easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // The trust store comes from the TLS context callback, shared by every
  // connection; the library's own default bundle would be parsed again for
  // each one.
  Lib().easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  Lib().easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  Lib().easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, OnTlsContext);
  Lib().easy_setopt(easy, CURLOPT_SSL_CTX_DATA, request);

  const uint32_t connect_timeout = request->timeouts.connect.load();
  Lib().easy_setopt(
      easy, CURLOPT_CONNECTTIMEOUT_MS,
      IsNoLimit(connect_timeout) ? kNoLimitMillis : static_cast<long>(connect_timeout));

  request->body = std::string_view(static_cast<const char*>(optional), optional_length);
  if (request->verb == "GET" && optional_length == 0) {
    Lib().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request->verb == "HEAD") {
    Lib().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (optional_length > 0 || request->verb == "POST" || request->verb == "PUT") {
      Lib().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                        static_cast<curl_off_t>(request->body.size()));
      // Never null: a null field makes the library read the body elsewhere.
      Lib().easy_setopt(easy, CURLOPT_POSTFIELDS,
                        request->body.empty() ? "" : request->body.data());
    } else {
      Lib().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    if (request->verb != "POST")
      Lib().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request->verb.c_str());
  }

  Lib().easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  Lib().easy_setopt(easy, CURLOPT_HEADERDATA, request);
  Lib().easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  Lib().easy_setopt(easy, CURLOPT_WRITEDATA, request);
  Lib().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  Lib().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  Lib().easy_setopt(easy, CURLOPT_XFERINFODATA, request);
  Lib().easy_setopt(easy, CURLOPT_PREREQFUNCTION, OnConnected);
  Lib().easy_setopt(easy, CURLOPT_PREREQDATA, request);

  if (Lib().multi_add_handle(request->transfer->multi, easy) != CURLM_OK) {
    request->state = Request::State::kFailed;
    return Fail(kErrorInternetInternalError, false);
  }
  request->attached = true;
  request->last_activity = NowMillis();
  const bool ok = request->Drive([request] { return request->headers_complete; });
  if (ok && !request->headers_complete) {
    request->Abort(kErrorHttpInvalidServerResponse);
    request->state = Request::State::kFailed;
    return Fail(kErrorHttpInvalidServerResponse, false);
  }
  if (!ok) {
    const uint32_t error = GetLastError();
    request->Detach();
    request->state = Request::State::kFailed;
    SetLastError(error);
    return false;
  }
  request->state = Request::State::kSent;
  return true;
}

bool QueryInfo(InternetHandle request_handle, uint32_t info_level, void* buffer,
               uint32_t* buffer_length) {
  if (internal::Faulted(FaultPoint::kQueryInfo)) return false;
  auto* request = Cast<Request>(request_handle, Kind::kRequest);
  if (request == nullptr) return Fail(BadHandleError(request_handle), false);
  if (buffer_length == nullptr) return Fail(kErrorInvalidParameter, false);
  if (request->state != Request::State::kSent) {
    return Fail(kErrorInternetIncorrectHandleState, false);
  }
  auto write_number = [&](uint32_t value) {
    if (buffer == nullptr || *buffer_length < 4) {
      *buffer_length = 4;
      return Fail(kErrorInsufficientBuffer, false);
    }
    std::memcpy(buffer, &value, 4);
    *buffer_length = 4;
    return true;
  };
  switch (info_level) {
    case kQueryStatusCode | kQueryFlagNumber:
      return write_number(request->status);
    case kQueryContentLength | kQueryFlagNumber: {
      for (size_t i = 1; i < request->lines.size(); ++i) {
        const std::string& line = request->lines[i];
        const size_t colon = line.find(':');
        if (colon == std::string::npos || LowerAscii(line.substr(0, colon)) != "content-length") {
          continue;
        }
        const size_t start = line.find_first_not_of(" \t", colon + 1);
        if (start == std::string::npos) break;
        uint64_t value = 0;
        size_t i_digit = start;
        for (; i_digit < line.size() && line[i_digit] >= '0' && line[i_digit] <= '9'; ++i_digit) {
          value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(line[i_digit] - '0'),
                                     0xFFFFFFFFu);
        }
        if (i_digit == start) break;
        return write_number(static_cast<uint32_t>(value));
      }
      return Fail(kErrorHttpHeaderNotFound, false);
    }
    case kQueryRawHeaders: {
      uint64_t needed = 1;
      for (const std::string& line : request->lines) needed += line.size() + 1;
      if (needed > 0xFFFFFFFFu) return Fail(kErrorNotEnoughMemory, false);
      if (buffer == nullptr || *buffer_length < needed) {
        *buffer_length = static_cast<uint32_t>(needed);
        return Fail(kErrorInsufficientBuffer, false);
      }
      char* out = static_cast<char*>(buffer);
      for (const std::string& line : request->lines) {
        std::memcpy(out, line.data(), line.size());
        out += line.size();
        *out++ = '\0';
      }
      *out = '\0';
      *buffer_length = static_cast<uint32_t>(needed - 1);
      return true;
    }
    default:
      return Fail(kErrorHttpInvalidHeader, false);
  }
}

bool ReadFile(InternetHandle request_handle, void* buffer, uint32_t size, uint32_t* bytes_read) {
  t_error_text.clear();
  if (internal::Faulted(FaultPoint::kReadFile)) return false;
  auto* request = Cast<Request>(request_handle, Kind::kRequest);
  if (request == nullptr) return Fail(BadHandleError(request_handle), false);
  if (bytes_read == nullptr || (buffer == nullptr && size > 0)) {
    return Fail(kErrorInvalidParameter, false);
  }
  *bytes_read = 0;
  if (request->state != Request::State::kSent) {
    return Fail(kErrorInternetIncorrectHandleState, false);
  }
  if (size == 0) return true;
  if (request->PendingSize() == 0 && request->paused && !request->finished) {
    request->paused = false;
    Lib().easy_pause(request->transfer->easy, CURLPAUSE_CONT);
  }
  const bool ok = request->Drive([request] { return request->PendingSize() > 0; });
  const size_t available = request->PendingSize();
  if (available > 0) {
    const size_t take = std::min<size_t>(available, size);
    std::memcpy(buffer, request->pending.data() + request->pending_offset, take);
    request->pending_offset += take;
    if (request->pending_offset == request->pending.size()) {
      request->pending.clear();
      request->pending_offset = 0;
    }
    *bytes_read = static_cast<uint32_t>(take);
    return true;
  }
  return ok;  // the end of the body, or the failure Drive reported
}

std::string LastErrorText() { return t_error_text; }

std::string CaFileProblem(const char* path) {
  std::string text;
  if (std::string problem = internal::ReadCaFile(path, &text); !problem.empty()) {
    return problem;
  }
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return "holds no PEM certificate";
  }
  return std::string();
}

bool CloseHandle(InternetHandle handle) {
  if (handle == nullptr || handle->magic != kObjectMagic || handle->self == nullptr) {
    return Fail(kErrorInvalidHandle, false);
  }
  if (handle->kind == Kind::kSession) static_cast<Session*>(handle)->closed.store(true);
  std::shared_ptr<InternetObject> last = std::move(handle->self);
  last.reset();
  return true;
}

}  // namespace platform::http
