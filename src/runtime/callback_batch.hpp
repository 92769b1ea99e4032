// CallbackBatch: the callbacks that one thread runs in one stretch of work
// (an executor's round), which the layer whose callbacks they are may serve
// as one. The Python module keeps the interpreter lock that the first
// callback took for the callbacks after it: beside a Python thread that
// computes, each take waits up to the interpreter's switch interval.
//
// What the layer holds between two callbacks is kept only while the thread
// does not wait: code that may wait on such a thread (for a mutex, a poll,
// another thread) calls pause() first, and a batch that ends gives it back.
// A batch opens before the thread takes any runtime mutex for its stretch,
// and closes after it let go of them. Batches nest (a callback that runs a
// round of another executor opens one of its own).
#pragma once

namespace korvane::runtime {

struct CallbackBatchHooks {
  void (*open)() = nullptr;
  void (*close)() = nullptr;
  // Whether the innermost batch of this thread holds anything between
  // callbacks; pause() gives it back, and pause_when_due() once it has held
  // it for its share.
  bool (*holds)() = nullptr;
  void (*pause)() = nullptr;
  void (*pause_when_due)() = nullptr;
};

// Set once per process, before the first batch of callbacks that need them;
// until then batches do nothing.
void install_callback_batch_hooks(CallbackBatchHooks hooks);

class CallbackBatch {
 public:
  CallbackBatch();
  ~CallbackBatch();
  CallbackBatch(const CallbackBatch&) = delete;
  CallbackBatch& operator=(const CallbackBatch&) = delete;

  static bool holds();
  static void pause();
  // At the start of each stretch of work that may run no callback (a
  // round): a stream of rounds without callbacks gives back in time as well.
  static void pause_when_due();

 private:
  void (*close_)();
};

}  // namespace korvane::runtime
