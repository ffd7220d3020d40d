// The worker, the neighbour cache and the rules between them.
#include "app/prefetch.h"

#include <algorithm>

#include "app/folder.h"
#include "imaging/imaging.h"

// Decodes pictures on one worker thread and keeps the neighbours of the shown picture ready for
// the window thread. Prefetcher gives every job the current generation: Begin raises it and drops
// queued jobs. Want trims the NeighbourCache, cancels a running decode that is no longer wanted
// and queues the missing neighbours. Receive then sends each posted record to the display, to the
// cache, or to be freed. DecodeWorker's queue, current job, busy and stop flags are shared under
// one mutex, while the cancel flag is an atomic registered with the imaging code for the worker
// thread. Records cross to the window thread as raw pointers through post and are owned again in
// Receive.
Decoded::~Decoded() { bitmap_delete(view); }

// Counts 4 bytes per pixel for the picture plus the view when there is one: a 4000 × 3000 picture
// with a 1000 × 750 view gives 48,000,000 + 3,000,000 = 51,000,000. The products are taken in 64
// bits so large pictures do not overflow.
std::uint64_t Decoded::Bytes() const {
  const std::uint64_t p = static_cast<std::uint64_t>(picture_pixel_width(picture.get())) *
                          static_cast<std::uint64_t>(picture_pixel_height(picture.get())) * 4;
  const std::uint64_t v = view ? static_cast<std::uint64_t>(viewW) * viewH * 4 : 0;
  return p + v;
}

std::vector<int> NeighbourIndices(const std::vector<std::wstring>& list, const std::wstring& name,
                                  int (*compare)(const std::wstring&, const std::wstring&)) {
  std::vector<int> out;
  // One step forward, then one back. A negative index (no target) or a target with the same name
  // is skipped, and when both steps land on one index it is listed once.
  for (int step : {1, -1}) {
    const int i = SiblingTarget(list, name, step, compare);
    if (i < 0 || SameName(list[static_cast<std::size_t>(i)], name)) continue;
    if (std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
  }
  return out;
}

// Integer division: 16 GiB of physical memory gives a 4 GiB budget.
std::uint64_t PrefetchBudget(std::uint64_t physicalBytes) { return physicalBytes / 4; }

// --- the cache -------------------------------------------------------------------

NeighbourCache::NeighbourCache(std::uint64_t budget, std::size_t capacity)
    : budget_(budget), capacity_(capacity) {}

void NeighbourCache::Want(const std::vector<std::wstring>& paths) {
  wanted_ = paths;
  // Records are matched by exact path string, so a held record leaves as soon as its path drops
  // out of the list.
  std::erase_if(held_, [this](const DecodedPtr& d) { return !Wanted(d->path); });
}

bool NeighbourCache::Wanted(const std::wstring& path) const {
  return std::find(wanted_.begin(), wanted_.end(), path) != wanted_.end();
}

bool NeighbourCache::Holds(const std::wstring& path) const {
  return std::any_of(held_.begin(), held_.end(),
                     [&](const DecodedPtr& d) { return d->path == path; });
}

bool NeighbourCache::Put(DecodedPtr d) {
  // Rejects a null record, one without a picture, a reduced decode, one with an unknown stamp, a
  // file not wanted or already held, or a full cache. A rejected record is freed when d goes out
  // of scope.
  if (!d || !d->picture || picture_reduction(d->picture.get()) != 1 || !d->stamp.known ||
      !Wanted(d->path) || Holds(d->path) || held_.size() >= capacity_) {
    return false;
  }
  // The first test keeps budget_ − Bytes from wrapping, and the subtraction avoids an overflowing
  // sum. With a 100-byte budget and 70 held, a 40-byte record fails since 70 > 60.
  if (d->Bytes() > budget_ || BytesHeld() > budget_ - d->Bytes()) return false;
  held_.push_back(std::move(d));
  return true;
}

DecodedPtr NeighbourCache::Take(const std::wstring& path, const platform::FileStamp& now) {
  auto it = std::find_if(held_.begin(), held_.end(),
                         [&](const DecodedPtr& d) { return d->path == path; });
  if (it == held_.end()) return nullptr;
  // The record leaves the cache whether or not it is returned, so a stale one is freed here rather
  // than kept.
  DecodedPtr d = std::move(*it);
  held_.erase(it);
  if (!now.known || !(now == d->stamp)) return nullptr;  // changed since: decoded again
  return d;
}

std::uint64_t NeighbourCache::BytesHeld() const {
  std::uint64_t n = 0;
  for (const DecodedPtr& d : held_) n += d->Bytes();
  return n;
}

// --- the worker ------------------------------------------------------------------

DecodeWorker::DecodeWorker(Post post, DecodeFn decode)
    : post_(std::move(post)), decode_(decode ? std::move(decode) : DecodeFn(&DecodeFile)) {
  // The thread is started in the body, after post_ and decode_ are set, because Run uses them at
  // once.
  thread_ = std::thread([this] { Run(); });
}

DecodeWorker::~DecodeWorker() { Stop(); }

void DecodeWorker::Push(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After Stop nothing is queued, so no new job can start.
    if (stop_) return;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void DecodeWorker::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
  // With no job running the worker is idle now, so WaitIdle callers are woken here; otherwise Run
  // wakes them when the job ends.
  if (!busy_) idle_.notify_all();
}

void DecodeWorker::CancelRunningUnless(const std::function<bool(const Job&)>& keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only sets the flag: the decode goes on until the codec notices it, and Run then drops its
  // result. keep runs under the lock, so it must not call back into this worker.
  if (busy_ && !keep(current_)) cancel_.store(true);
}

void DecodeWorker::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    stop_ = true;
    // Nothing in progress is wanted any more.
    if (busy_) cancel_.store(true);
  }
  wake_.notify_one();
  // The join waits for decode_ to return, so Stop can block until the codec sees the cancel flag.
  if (thread_.joinable()) thread_.join();
}

std::wstring DecodeWorker::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_.path;
}

bool DecodeWorker::Busy(const std::wstring& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A decode that was stopped posts nothing: a file wanted again after that
  // needs a job of its own.
  if (busy_ && current_.path == path && !cancel_.load()) return true;
  return std::any_of(queue_.begin(), queue_.end(), [&](const Job& j) { return j.path == path; });
}

void DecodeWorker::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // stop_ also ends the wait, so a waiter is not left hanging after Stop.
  idle_.wait(lock, [this] { return (queue_.empty() && !busy_) || stop_; });
}

void DecodeWorker::Run() {
  // Registers cancel_ for this thread so the imaging code can end a decode early.
  img::SetThreadCancelFlag(&cancel_);
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) break;
      job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      current_ = job;
      // Reset together with busy_ under the lock, so a cancel aimed at the previous job cannot
      // reach this one.
      cancel_.store(false);
    }
    // Runs without the lock, so the window thread can push, clear or cancel meanwhile.
    DecodedPtr d = decode_(job);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // After Stop, or once cancelled, nothing more is handed over.
      if (d && !stop_ && !cancel_.load()) {
        // Kind and generation are copied from the job here, so a custom DecodeFn need not set
        // them.
        d->kind = job.kind;
        d->generation = job.generation;
        Decoded* raw = d.release();
        if (!post_(raw)) delete raw;
      }
      busy_ = false;
      current_ = Job();
    }
    idle_.notify_all();
  }
  // Reached only through the break on stop_. Notifying idle_ lets any WaitIdle caller return.
  std::lock_guard<std::mutex> lock(mutex_);
  busy_ = false;
  idle_.notify_all();
}

DecodedPtr DecodeWorker::DecodeFile(const Job& job) {
  auto d = std::make_unique<Decoded>();
  d->path = job.path;
  d->stamp = platform::StampOf(job.path);
  wchar_t err[256];
  // The error text in err is not used further. A failed load leaves picture null, and the record
  // is still returned.
  d->picture.reset(picture_load(job.path.c_str(), err, 256));
  // The stamp is taken before and after the read: a file written meanwhile
  // is not kept as it was.
  if (!(platform::StampOf(job.path) == d->stamp)) d->stamp = platform::FileStamp{};
  if (d->picture && job.viewSize) {
    int w = 0, h = 0;
    job.viewSize(picture_width(d->picture.get()), picture_height(d->picture.get()), &w, &h);
    const bool reduces =
        w < picture_width(d->picture.get()) || h < picture_height(d->picture.get());
    // A view is made only when the fit size is smaller on some side and the picture is not
    // animated. For example, 6000 × 4000 shown at 1500 × 1000 gets one, while 800 × 600 shown at
    // 800 × 600 does not.
    if (w > 0 && h > 0 && reduces && !picture_animated(d->picture.get())) {
      d->view = picture_scaled(d->picture.get(), w, h);
      // The sizes are set only when scaling succeeded, so a null view keeps zero sizes.
      if (d->view) d->viewW = w, d->viewH = h;
    }
  }
  return d;
}

// --- the rules -------------------------------------------------------------------

namespace {
// The current picture and at most the two neighbours.
constexpr std::size_t kNeighbours = 2;
}  // namespace

Prefetcher::Prefetcher(std::uint64_t budget, DecodeWorker::Post post, DecodeWorker::DecodeFn decode)
    : cache_(budget, kNeighbours), worker_(std::move(post), std::move(decode)) {}

std::uint64_t Prefetcher::Begin() {
  // A job already running keeps its old generation, so Receive will not take its result as the new
  // file's whole picture.
  worker_.Clear();
  return ++generation_;
}

DecodedPtr Prefetcher::Take(const std::wstring& path) {
  // The stamp is read now, so a file changed since its decode is freed and decoded again.
  return cache_.Take(path, platform::StampOf(path));
}

void Prefetcher::DecodeWhole(const std::wstring& path, ViewSizeFn viewSize) {
  DecodeWorker::Job job;
  job.kind = Decoded::Kind::Whole;
  job.generation = generation_;
  job.path = path;
  job.viewSize = std::move(viewSize);
  worker_.Push(std::move(job));
}

void Prefetcher::Want(const std::vector<std::wstring>& paths, DecodedPtr previous,
                      ViewSizeFn viewSize) {
  // Must come before the cancel test, which asks the cache with the new list.
  cache_.Want(paths);
  // A decode in progress for a file that is neither a neighbour now nor the
  // whole picture on display is stopped.
  worker_.CancelRunningUnless([this](const DecodeWorker::Job& job) {
    return cache_.Wanted(job.path) ||
           (job.kind == Decoded::Kind::Whole && job.generation == generation_);
  });
  // Put after trimming, so previous is kept only when it is among paths and fits; otherwise Put
  // frees it.
  if (previous) cache_.Put(std::move(previous));
  for (const std::wstring& path : paths) {
    // A neighbour being decoded already is kept when it arrives.
    if (cache_.Holds(path) || worker_.Busy(path)) continue;
    DecodeWorker::Job job;
    job.kind = Decoded::Kind::Neighbour;
    job.generation = generation_;
    job.path = path;
    job.viewSize = viewSize;
    worker_.Push(std::move(job));
  }
}

DecodedPtr Prefetcher::Receive(Decoded* raw) {
  DecodedPtr d(raw);
  if (!d) return nullptr;
  // Only the whole picture of the latest Begin is returned for display.
  if (d->kind == Decoded::Kind::Whole && d->generation == generation_) return d;
  // Late or not: a whole picture of a file still wanted is kept as a
  // neighbour, checked against its file when it is taken.
  cache_.Put(std::move(d));
  return nullptr;
}

void Prefetcher::Stop() {
  worker_.Stop();
  // The worker is stopped first so nothing is posted afterwards; the empty list then frees every
  // held record.
  cache_.Want({});
}
