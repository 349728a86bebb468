// Binding of the barcode reader library. libTarvixx64.so is opened by absolute
// path from the folder of the library this code is linked into (found with
// dladdr), lazily and once, and never closed: reader instances and the texts
// the reader hands out (format names, messages) live as long as the process.
#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "qcx_orvex/control/OrvexInner.h"

namespace quenvale {

namespace {

const char kReaderLibraryName[] = "libTarvixx64.so";

// One binding attempt; replaced only by the test hook.
struct ReaderBinding {
    std::once_flag once;
    std::string path;  // empty: the folder of this library
    bool isBound = false;
    ReaderApi api{};
};

// Every binding made, the default one first. Never freed, not even at exit: a
// replaced binding may still be read by a thread that took its pointer, and
// the library behind it stays loaded anyway. A deque keeps addresses stable.
std::deque<ReaderBinding>& AllBindings() {
    static auto* bindings = new std::deque<ReaderBinding>(1);
    return *bindings;
}

std::atomic<ReaderBinding*> g_binding{&AllBindings().front()};

// Folder (with a final '/') of the shared object that holds this function, or
// of the executable when the engine is linked into one.
std::string OwnFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) return {};
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) == nullptr) return {};
    std::string path(resolved);
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

template <class Fn>
bool BindSymbol(void* library, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(dlsym(library, name));
    return out != nullptr;
}

void Bind(ReaderBinding& binding) {
    std::string path = binding.path;
    if (path.empty()) {
        const std::string folder = OwnFolder();
        if (folder.empty()) return;
        path = folder + kReaderLibraryName;
    }
    // Only absolute paths: never a search of the working directory or of
    // LD_LIBRARY_PATH for a library of that name.
    if (path.front() != '/') return;
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library == nullptr) return;
    ReaderApi api{};
    const bool complete = BindSymbol(library, "QCX_CreateInstance", api.createInstance) &&
                          BindSymbol(library, "QCX_DestroyInstance", api.destroyInstance) &&
                          BindSymbol(library, "QCX_InitRuntimeSettingsWithString", api.initRuntimeSettingsWithString) &&
                          BindSymbol(library, "QCX_GetRuntimeSettings", api.getRuntimeSettings) &&
                          BindSymbol(library, "QCX_UpdateRuntimeSettings", api.updateRuntimeSettings) &&
                          BindSymbol(library, "QCX_OutputSettingsToStringPtr", api.outputSettingsToStringPtr) &&
                          BindSymbol(library, "QCX_FreeSettingsString", api.freeSettingsString) &&
                          BindSymbol(library, "QCX_DecodeBuffer", api.decodeBuffer) &&
                          BindSymbol(library, "QCX_DecodeFile", api.decodeFile) &&
                          BindSymbol(library, "QCX_GetErrorString", api.getErrorString) &&
                          BindSymbol(library, "QCX_GetVersion", api.getVersion);
    // The handle is not closed either way: RTLD_NODELETE keeps the library.
    if (!complete) return;
    binding.api = api;
    binding.isBound = true;
}

void WriteInt32(qcx::ReaderSettingsRecord* record, std::size_t offset, int32_t value) {
    std::memcpy(reinterpret_cast<unsigned char*>(record) + offset, &value, sizeof(value));
}

int32_t ReadInt32(const qcx::ReaderSettingsRecord* record, std::size_t offset) {
    int32_t value = 0;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(record) + offset, sizeof(value));
    return value;
}

}  // namespace

const ReaderApi* GetReaderApi() {
    ReaderBinding* binding = g_binding.load();
    std::call_once(binding->once, [binding] { Bind(*binding); });
    return binding->isBound ? &binding->api : nullptr;
}

void SetReaderLibraryPathForTesting(const std::string& path) {
    ReaderBinding& binding = AllBindings().emplace_back();
    binding.path = path;
    g_binding.store(&binding);
}

void* CreateReaderInstance() {
    const ReaderApi* api = GetReaderApi();
    return api != nullptr ? api->createInstance() : nullptr;
}

void DestroyReaderInstance(void* instance) {
    const ReaderApi* api = GetReaderApi();
    if (api != nullptr && instance != nullptr) api->destroyInstance(instance);
}

const char* ReaderErrorString(int code) {
    const ReaderApi* api = GetReaderApi();
    return api != nullptr ? api->getErrorString(code) : nullptr;
}

const char* ReaderVersion() {
    const ReaderApi* api = GetReaderApi();
    return api != nullptr ? api->getVersion() : nullptr;
}

void WriteEngineReaderSettings(qcx::ReaderSettingsRecord* record) {
    // Keep every barcode of a frame: the matching uses them all.
    WriteInt32(record, qcx::kSettingsOffsetExpectedBarcodesCount, 20000);
    // Localization by lines (LM_LINES 8) first, then connected blocks
    // (LM_CONNECTED_BLOCKS 2); the other six slots unused.
    WriteInt32(record, qcx::kSettingsOffsetLocalizationModes, 8);
    WriteInt32(record, qcx::kSettingsOffsetLocalizationModes + 4, 2);
    std::memset(reinterpret_cast<unsigned char*>(record) + qcx::kSettingsOffsetLocalizationModes + 8, 0, 24);
    // The intermediate results the matching reads.
    constexpr int32_t kEngineResultTypes = qcx::IRT_ORIGINAL_IMAGE | qcx::IRT_PREDETECTED_REGION | qcx::IRT_CONTOUR |
                                           qcx::IRT_LINE_SEGMENT | qcx::IRT_TYPED_BARCODE_ZONE;
    static_assert(kEngineResultTypes == 4881, "intermediate result types of the engine");
    WriteInt32(record, qcx::kSettingsOffsetIntermediateResultTypes, kEngineResultTypes);
}

void ReadReaderFormatMasks(const qcx::ReaderSettingsRecord* record, int* formatIds, int* formatIds2) {
    *formatIds = ReadInt32(record, qcx::kSettingsOffsetBarcodeFormatIds);
    *formatIds2 = ReadInt32(record, qcx::kSettingsOffsetBarcodeFormatIds2);
}

}  // namespace quenvale
