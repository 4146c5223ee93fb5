// A plugin for qemu-user that counts the guest instructions a program executes, in all its
// threads, and writes the total as one decimal line to the file named by its "out" argument
// when the program exits:
//   qemu-aarch64 -plugin libzelk_insn_count.so,out=/tmp/count ./program
// Debian's qemu-user is built with plugin support but ships neither the sample plugins nor the
// plugin header, so the few calls used are declared here as qemu 7.2 exports them (plugin
// interface version 1). Every translated block adds its instruction count once per execution.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {

using qemu_plugin_id_t = std::uint64_t;
struct qemu_info_t;
struct qemu_plugin_tb;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS, QEMU_PLUGIN_CB_RW_REGS };
using qemu_plugin_vcpu_tb_trans_cb_t = void (*)(qemu_plugin_id_t, qemu_plugin_tb*);
using qemu_plugin_vcpu_udata_cb_t = void (*)(unsigned int vcpuIndex, void* userdata);
using qemu_plugin_udata_cb_t = void (*)(qemu_plugin_id_t, void* userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_cb(qemu_plugin_tb* tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          qemu_plugin_cb_flags flags, void* userdata);
std::size_t qemu_plugin_tb_n_insns(const qemu_plugin_tb* tb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);

__attribute__((visibility("default"))) extern const int qemu_plugin_version;
const int qemu_plugin_version = 1;

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info,
                                                               int argc, char** argv);
}

namespace {

// Guest threads run on host threads of their own: the total is added to atomically.
std::uint64_t total = 0;
std::string outPath;

void executed(unsigned int, void* insns) {
  __atomic_fetch_add(&total, reinterpret_cast<std::uintptr_t>(insns), __ATOMIC_RELAXED);
}

void translated(qemu_plugin_id_t, qemu_plugin_tb* tb) {
  const auto n = static_cast<std::uintptr_t>(qemu_plugin_tb_n_insns(tb));
  qemu_plugin_register_vcpu_tb_exec_cb(tb, executed, QEMU_PLUGIN_CB_NO_REGS, reinterpret_cast<void*>(n));
}

void finished(qemu_plugin_id_t, void*) {
  const unsigned long long n = __atomic_load_n(&total, __ATOMIC_RELAXED);
  if (std::FILE* f = std::fopen(outPath.c_str(), "w")) {
    std::fprintf(f, "%llu\n", n);
    std::fclose(f);
  } else {
    std::fprintf(stderr, "insn_count: cannot write %s: %s\n", outPath.c_str(), std::strerror(errno));
  }
}

}  // namespace

int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t*, int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "out=", 4) == 0) outPath = argv[i] + 4;
  }
  if (outPath.empty()) {
    std::fprintf(stderr, "insn_count: give the output file as out=PATH\n");
    return -1;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
  qemu_plugin_register_atexit_cb(id, finished, nullptr);
  return 0;
}
