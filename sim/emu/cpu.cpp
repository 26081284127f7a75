// Engine names and the factory.
#include "sim/emu/cpu.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <stdexcept>

namespace emu {

std::unique_ptr<Cpu> makeUnicornCpu(bool countInstructions);

#ifdef VARDO_HAVE_DYNARMIC
namespace {

// The recompiler lives in a module loaded at its first use, from the folder an install
// puts it in beside the program's, or else from the program's own folder (the build's).
using MakeEngine = Cpu* (*)(bool countInstructions);

MakeEngine loadDynarmic(std::string& error) {
    static MakeEngine make = nullptr;
    static std::string failure;
    if (make != nullptr || !failure.empty()) {
        error = failure;
        return make;
    }
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder = n > 0 ? std::string(self, size_t(n)) : std::string();
    folder = folder.substr(0, folder.rfind('/') + 1);
    const char* const name = "vardo-emu-dynarmic.so";
    for (const std::string& path :
         {folder + VARDO_INSTALLED_MODULE_DIR + "/" + name, folder + name}) {
        if (access(path.c_str(), R_OK) != 0) {
            continue;
        }
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            failure = std::string("cannot load the dynarmic engine: ") + dlerror();
            error = failure;
            return nullptr;
        }
        make = reinterpret_cast<MakeEngine>(dlsym(module, "vardo_make_dynarmic_cpu"));
        if (make == nullptr) {
            failure = "cannot load the dynarmic engine: " + path + " has no engine in it";
        }
        error = failure;
        return make;
    }
    failure = "cannot load the dynarmic engine: no " + std::string(name) + " in " + folder +
              VARDO_INSTALLED_MODULE_DIR + " or " + folder;
    error = failure;
    return nullptr;
}

}  // namespace
#endif

bool parseEngine(const std::string& name, Engine& engine) {
    if (name == "unicorn") {
        engine = Engine::Unicorn;
        return true;
    }
    if (name == "dynarmic") {
        engine = Engine::Dynarmic;
        return true;
    }
    // engine keeps its old value for an unknown name.
    return false;
}

const char* engineName(Engine engine) {
    return engine == Engine::Unicorn ? "unicorn" : "dynarmic";
}

Engine defaultEngine() {
#ifdef VARDO_HAVE_DYNARMIC
    return Engine::Dynarmic;
#else
    return Engine::Unicorn;
#endif
}

std::unique_ptr<Cpu> makeCpu(Engine engine, bool countInstructions) {
    if (engine == Engine::Dynarmic) {
#ifdef VARDO_HAVE_DYNARMIC
        std::string error;
        MakeEngine make = loadDynarmic(error);
        if (make == nullptr) {
            throw std::runtime_error(error);
        }
        return std::unique_ptr<Cpu>(make(countInstructions));
#else
        throw std::runtime_error("this build has no dynarmic engine");
#endif
    }
    return makeUnicornCpu(countInstructions);
}

CpuOrder orderCpu(Engine engine, bool countInstructions) {
    return std::async(std::launch::async, [engine, countInstructions] {
        // An engine's set-up may give the thread that makes it an alternate signal stack
        // of its own; this thread ends with the set-up, so it gets back the one it had
        // (whoever gave it that one frees it when the thread ends).
        struct Restore {
            stack_t had{};
            Restore() { sigaltstack(nullptr, &had); }
            ~Restore() { sigaltstack(&had, nullptr); }
        } restore;
        return makeCpu(engine, countInstructions);
    });
}

}  // namespace emu
