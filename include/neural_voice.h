/* neural_voice.h: the C interface of libneuralvoice.so, the network-evaluation module of the
 * neural voice synthesizer. Plain C (C99 or later, or C++); include it and link with
 * -lneuralvoice, or load the library with dlopen and resolve the six names below.
 *
 * Life of an engine:
 *   unsigned char token[NV_HANDLE_TOKEN_BYTES];
 *   Initialize(4, token);                   -- an engine with 4 worker threads
 *   nv_handle h;
 *   nv_decode_handle_token(token, &h);      -- the handle travels only inside the token
 *   RunFFNN(h, input, output);              -- as often as needed, any of the three networks
 *   Finalize(h);
 *
 * Feature blocks are row-major [frames][values] arrays of float (IEEE single precision) of the
 * fixed sizes below. The library never keeps a pointer to a caller's block after a call returns.
 * Every call is synchronous. Results: 1 on success, 0 on failure.
 *
 * Floating point: every thread of a run computes in the IEEE default environment (round to
 * nearest, denormals kept: no flush-to-zero, no denormals-are-zero), whatever the calling thread
 * had set when it called Initialize or the run; the caller's environment, its exception flags
 * included, is as it was when the call returns.
 */
#ifndef NEURAL_VOICE_H_
#define NEURAL_VOICE_H_

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define NV_EXPORT __attribute__((visibility("default")))
#else
#define NV_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The address of an engine as an unsigned 64-bit value; 0 names no engine. */
typedef uint64_t nv_handle;

/* Block sizes. Each network keeps its frame count: output frames equal input frames. */
#define NV_FFNN_FRAMES 50
#define NV_FFNN_INPUT_VALUES 838
#define NV_FFNN_OUTPUT_VALUES 1024
#define NV_FFNN_INPUT_FLOATS (NV_FFNN_FRAMES * NV_FFNN_INPUT_VALUES)   /* 41,900 */
#define NV_FFNN_OUTPUT_FLOATS (NV_FFNN_FRAMES * NV_FFNN_OUTPUT_VALUES) /* 51,200 */

#define NV_CNN1_FRAMES 1000
#define NV_CNN1_INPUT_VALUES 1030
#define NV_CNN1_OUTPUT_VALUES 6
#define NV_CNN1_INPUT_FLOATS (NV_CNN1_FRAMES * NV_CNN1_INPUT_VALUES)   /* 1,030,000 */
#define NV_CNN1_OUTPUT_FLOATS (NV_CNN1_FRAMES * NV_CNN1_OUTPUT_VALUES) /* 6,000 */

#define NV_CNN2_FRAMES 800
#define NV_CNN2_INPUT_VALUES 1036
#define NV_CNN2_OUTPUT_VALUES 71
#define NV_CNN2_INPUT_FLOATS (NV_CNN2_FRAMES * NV_CNN2_INPUT_VALUES)   /* 828,800 */
#define NV_CNN2_OUTPUT_FLOATS (NV_CNN2_FRAMES * NV_CNN2_OUTPUT_VALUES) /* 56,800 */

/* The stack a thread that calls RunFFNN, RunCNN1 or RunCNN2 needs, in all: twice what was
 * measured on AMD EPYC Zen 3 (AVX2 + FMA; benchmark BM_HostThreadStack). A run takes up to
 * 19 KiB below the caller's frame; a thread of a host linked with the library used about 30 KiB
 * in all, as the C library also places the library's 7 KiB of thread-local storage on every
 * thread's stack (with dlopen it comes from the heap instead). A host that starts its own
 * threads for the runs gives them at least this much (pthread_attr_setstacksize). */
#define NV_RUN_STACK_BYTES 65536

/* The handle token that Initialize writes: exactly this many bytes, no terminator. */
#define NV_HANDLE_TOKEN_BYTES 50

/* Creates an engine with thread_count worker threads (at least 1) and writes its handle token
 * into token[0..49]; nothing beyond token[49] is written. Answers 1 when the token was written.
 * If the engine's pool or networks cannot be built, the engine is still made, empty: its runs
 * answer 0. A thread count below 1 gives such an empty engine. Safe to call from several
 * threads at once. */
NV_EXPORT int32_t Initialize(int32_t thread_count, unsigned char* token);

/* Destroys the engine and joins its workers. 0 does nothing. No other call may use the handle
 * during or after this call. */
NV_EXPORT void Finalize(nv_handle handle);

/* One evaluation of a network: reads a full input block, writes exactly the network's output
 * float count into output (nothing beyond it) and answers 1; answers 0 and leaves output as it
 * was on failure or for handle 0. One engine runs each network for one caller at a time: a call
 * made while another thread runs the same network of that engine answers 0 at once, output as it
 * was, and the run in progress completes normally. Runs of different networks of one engine, and
 * runs of different engines, may overlap freely. */
NV_EXPORT int32_t RunFFNN(nv_handle handle, const float* input /* [50][838] */,
                          float* output /* [50][1024] */);
NV_EXPORT int32_t RunCNN1(nv_handle handle, const float* input /* [1000][1030] */,
                          float* output /* [1000][6] */);
NV_EXPORT int32_t RunCNN2(nv_handle handle, const float* input /* [800][1036] */,
                          float* output /* [800][71] */);

/* The entry point of a fourth network that this build does not carry: always answers 0 and
 * reads neither block. */
NV_EXPORT int32_t RunDURNN(nv_handle handle, const float* input, float* output);

/* Pointer types of the six exports, for hosts that resolve them with dlsym. */
typedef int32_t (*nv_initialize_fn)(int32_t thread_count, unsigned char* token);
typedef void (*nv_finalize_fn)(nv_handle handle);
typedef int32_t (*nv_run_fn)(nv_handle handle, const float* input, float* output);

/* ---- The handle token ----
 * Text: the 19 characters "orlune-neural-voice", then the handle in unsigned decimal digits,
 * right-aligned in a field of 31 characters padded with spaces on the left: 50 characters.
 * Character i of the text is stored as (text[i] XOR nv_token_key(i)) at byte nv_token_position(i).
 * This only keeps the handle from reading as plain text; it is no protection. */
#define NV_TOKEN_TEXT "orlune-neural-voice"
#define NV_TOKEN_TEXT_LENGTH 19
#define NV_TOKEN_FIELD_WIDTH 31

/* Where character i (0..49) of the text is stored: i -> (7i + 3) mod 50, a permutation. */
static inline int nv_token_position(int i) { return (7 * i + 3) % NV_HANDLE_TOKEN_BYTES; }

/* The byte that character i is XORed with. */
static inline unsigned char nv_token_key(int i) {
  return (unsigned char)(0xA5u ^ (unsigned)((37 * i + 11) & 0xFF));
}

/* Reads the handle out of a token that Initialize wrote. Answers 1 and stores the handle when
 * the token is well formed (the fixed text, spaces, then 1 to 20 digits of a value that fits in
 * 64 bits, without leading zeros); otherwise answers 0 and leaves *handle unchanged. */
static inline int nv_decode_handle_token(const unsigned char token[NV_HANDLE_TOKEN_BYTES],
                                         nv_handle* handle) {
  char text[NV_HANDLE_TOKEN_BYTES];
  const char* fixed = NV_TOKEN_TEXT;
  uint64_t value = 0;
  int i = 0;
  int first_digit;
  if (token == NULL || handle == NULL) return 0;
  for (i = 0; i < NV_HANDLE_TOKEN_BYTES; ++i) {
    text[i] = (char)(token[nv_token_position(i)] ^ nv_token_key(i));
  }
  for (i = 0; i < NV_TOKEN_TEXT_LENGTH; ++i) {
    if (text[i] != fixed[i]) return 0;
  }
  i = NV_TOKEN_TEXT_LENGTH;
  while (i < NV_HANDLE_TOKEN_BYTES && text[i] == ' ') ++i;
  first_digit = i;
  if (first_digit == NV_HANDLE_TOKEN_BYTES) return 0; /* no digits */
  if (text[first_digit] == '0' && first_digit != NV_HANDLE_TOKEN_BYTES - 1) return 0;
  for (; i < NV_HANDLE_TOKEN_BYTES; ++i) {
    const unsigned digit = (unsigned)(unsigned char)text[i] - (unsigned)'0';
    if (digit > 9) return 0;
    if (value > (UINT64_MAX - digit) / 10) return 0; /* more than 64 bits */
    value = value * 10 + digit;
  }
  *handle = value;
  return 1;
}

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* NEURAL_VOICE_H_ */
