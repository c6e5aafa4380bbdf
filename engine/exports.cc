// The module's six C exports. They check only the handle for null and catch nothing: the one
// exception that can pass out to the host is std::bad_alloc from Initialize's allocation of the
// engine record itself (the engine's constructor absorbs every failure of its own build). Runs
// throw nothing; a failure inside oneDNN ends the process with the runtime check's message.
#include <cstdint>
#include <memory>

#include "engine/engine.h"
#include "neural_voice.h"

namespace {

orlune::NeuralVoice* EngineOf(nv_handle handle) {
  return reinterpret_cast<orlune::NeuralVoice*>(static_cast<uintptr_t>(handle));
}

}  // namespace

extern "C" {

NV_EXPORT int32_t Initialize(int32_t thread_count, unsigned char* token) {
  auto engine = std::make_unique<orlune::NeuralVoice>(thread_count);
  const int32_t written =
      orlune::WriteHandleToken(reinterpret_cast<uintptr_t>(engine.get()), token);
  // Without a token no handle reaches the host, so nobody could ever finalize the engine.
  if (written == 1) engine.release();
  return written;
}

NV_EXPORT void Finalize(nv_handle handle) {
  if (handle == 0) return;
  delete EngineOf(handle);
}

NV_EXPORT int32_t RunFFNN(nv_handle handle, const float* input, float* output) {
  if (handle == 0) return 0;
  return EngineOf(handle)->RunFFNN(input, output) ? 1 : 0;
}

NV_EXPORT int32_t RunCNN1(nv_handle handle, const float* input, float* output) {
  if (handle == 0) return 0;
  return EngineOf(handle)->RunCNN1(input, output) ? 1 : 0;
}

NV_EXPORT int32_t RunCNN2(nv_handle handle, const float* input, float* output) {
  if (handle == 0) return 0;
  return EngineOf(handle)->RunCNN2(input, output) ? 1 : 0;
}

NV_EXPORT int32_t RunDURNN(nv_handle handle, const float* input, float* output) {
  if (handle == 0) return 0;
  return EngineOf(handle)->RunDURNN(input, output) ? 1 : 0;
}

}  // extern "C"
