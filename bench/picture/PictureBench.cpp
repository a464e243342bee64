// Measures the picture upload end to end against the least work it must do, side by side in one run:
//   picture_bench <photo.jpg> <work folder> <picture_bench_server> <port>
// It starts the server, then reports the median latency of a sequential upload (body sent to "OK" received)
// beside the median time of the minimal pipeline, the throughput of 2 concurrent uploads against sequential
// ones, and the server's peak resident memory under 8 concurrent uploads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/picture/MinimalPipeline.h"

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// Sorts its own copy and takes the element at size/2: the sixth of 11 values, or the upper of the
// two middle ones for an even count.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string Base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve(bytes.size() / 3 * 4 + 4);
  std::size_t i = 0;
  // Each full group of three bytes becomes four characters, six bits at a time from the top.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned bits = unsigned(bytes[i]) << 16 | unsigned(bytes[i + 1]) << 8 | bytes[i + 2];
    text += kAlphabet[bits >> 18], text += kAlphabet[bits >> 12 & 63], text += kAlphabet[bits >> 6 & 63];
    text += kAlphabet[bits & 63];
  }
  // A remainder of one byte gives two characters and "==", a remainder of two bytes gives three
  // characters and "="; 5 bytes thus give 4 + 4 = 8 characters.
  if (bytes.size() - i == 1) {
    const unsigned bits = unsigned(bytes[i]) << 16;
    text += kAlphabet[bits >> 18], text += kAlphabet[bits >> 12 & 63], text += "==";
  } else if (bytes.size() - i == 2) {
    const unsigned bits = unsigned(bytes[i]) << 16 | unsigned(bytes[i + 1]) << 8;
    text += kAlphabet[bits >> 18], text += kAlphabet[bits >> 12 & 63], text += kAlphabet[bits >> 6 & 63];
    text += '=';
  }
  return text;
}

struct Upload {
  double sentToAnswer;  // ms from the last byte of the body sent to the answer received
  double whole;         // ms from connecting to the answer received
};

// Sends one picture upload per call on a fresh loopback connection, with the photograph's base64
// made once at construction; several threads call Send on the same Client.
class Client {
 public:
  Client(std::uint16_t port, std::string base64) : port_(port), base64_(std::move(base64)) {}

  Upload Send() {
    // counter_ is atomic so that concurrent uploads get distinct file names: 0.jpg, 1.jpg and so
    // on.
    std::string name = std::to_string(counter_++);
    name += ".jpg";
    const std::string body = R"({"Request":{"PATIENT_ID":"1234","STUDY_DATE":"2018/03/29 10:15:00",)"
                             R"("DECUBITUS_BUNRUI":"b","DECUBITUS_KUBUN":"k","FILE_NAME":")" +
                             name + R"(","DECUBITUS_PICTURE":")" + base64_ + "\"}}";
    const std::string request =
        "POST /PictureTransfer HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto start = Clock::now();
    const int fd = Connect();
    std::size_t sent = 0;
    while (sent < request.size()) {
      // MSG_NOSIGNAL makes a peer that closed give an error return, which throws, instead of a
      // SIGPIPE that would end the benchmark.
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += std::size_t(n);
    }
    const auto bodySent = Clock::now();
    std::string answer;
    char buffer[4096];
    // Reads until the server closes the connection, so the whole answer is kept, headers and body,
    // and the timing ends only at the close.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, std::size_t(n));
    const auto answered = Clock::now();
    ::close(fd);
    // The answer must end with the blank line after the headers followed by the body OK.
    if (!answer.ends_with("\r\n\r\nOK"))
      throw std::runtime_error("answer was not OK: " + answer.substr(0, 300));
    return {Milliseconds(answered - bodySent), Milliseconds(answered - start)};
  }

  // Returns -1 when the connection is refused; the start-up poll in main relies on this to wait
  // for the server.
  int Connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

 private:
  std::uint16_t port_;
  std::string base64_;
  std::atomic<int> counter_ = 0;
};

// Runs `perClient` uploads on each of `clients` threads; returns the wall time in ms.
double RunConcurrently(Client& client, int clients, int perClient) {
  // The threads share the one Client, so its counter gives every upload its own file name.
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      for (int i = 0; i < perClient; ++i) client.Send();
    });
  for (auto& thread : threads) thread.join();
  return Milliseconds(Clock::now() - start);
}

// Finds the line "key:" in /proc/<pid>/status; atol skips the spaces and stops at the unit, giving
// kilobytes, or -1 when the key is absent.
long StatusKilobytes(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

// Minor page faults of a process so far: fresh memory touched for the first time.
long MinorFaults(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t at = text.rfind(')');  // fields after the command name; minflt is the 10th field
  // Each find moves to the space before the next field: the first, starting at the closing
  // parenthesis, reaches the space before field 3, and the eighth reaches the space before field
  // 10.
  for (int field = 2; field < 10 && at != std::string::npos; ++field) at = text.find(' ', at + 1);
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s photo.jpg work-folder picture_bench_server port\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  // The photo is read whole; the same bytes feed the pipeline directly and the upload as base64.
  std::ifstream photoFile(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> photo{std::istreambuf_iterator<char>(photoFile),
                                        std::istreambuf_iterator<char>()};
  const fs::path work = argv[2];
  // Deletes whatever the work folder held, so each run starts from empty folders.
  fs::remove_all(work);
  fs::create_directories(work / "store");
  fs::create_directories(work / "pipeline");
  std::string port = argv[4];

  std::string storeFolder = (work / "store").string();
  // The server is started with the port and the store folder as its two arguments.
  char* serverArgs[] = {argv[3], port.data(), storeFolder.data(), nullptr};
  pid_t server = 0;
  if (posix_spawn(&server, argv[3], nullptr, nullptr, serverArgs, environ) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  Client client(std::uint16_t(std::atoi(port.c_str())), Base64(photo));
  // Polls until the server accepts a connection: after 102 failed tries 50 ms apart, about five
  // seconds, it gives up with exit code 1.
  for (int tries = 0;; ++tries) {
    const int fd = client.Connect();
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    if (tries > 100) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  MinimalPipeline pipeline;
  const std::string pipelineFolder = (work / "pipeline").string();
  // Two unmeasured rounds, so that the first measured round does not pay for first use.
  for (int i = 0; i < 2; ++i) {
    pipeline.Run(photo, pipelineFolder, true);
    client.Send();
  }

  // Latency: alternating, so both see the same state of the machine.
  constexpr int kRounds = 11;
  std::vector<double> pipelineFlushed, pipelineUnflushed, sentToAnswer, whole;
  long pipelineFaults = 0, uploadFaults = 0;
  // Each round runs the flushed pipeline, the unflushed pipeline and an upload in turn; minor
  // faults are counted for this process around the flushed run and for the server around the
  // upload.
  for (int i = 0; i < kRounds; ++i) {
    const long ownFaultsBefore = MinorFaults(::getpid());
    auto start = Clock::now();
    pipeline.Run(photo, pipelineFolder, true);
    pipelineFlushed.push_back(Milliseconds(Clock::now() - start));
    pipelineFaults += MinorFaults(::getpid()) - ownFaultsBefore;
    start = Clock::now();
    pipeline.Run(photo, pipelineFolder, false);
    pipelineUnflushed.push_back(Milliseconds(Clock::now() - start));
    const long serverFaultsBefore = MinorFaults(server);
    const Upload upload = client.Send();
    uploadFaults += MinorFaults(server) - serverFaultsBefore;
    sentToAnswer.push_back(upload.sentToAnswer);
    whole.push_back(upload.whole);
  }
  std::printf("photo: %s, %zu bytes\n", argv[1], photo.size());
  std::printf("minimal pipeline, files flushed:   median %.1f ms\n", Median(pipelineFlushed));
  std::printf("minimal pipeline, files unflushed: median %.1f ms\n", Median(pipelineUnflushed));
  // The ratio divides medians: 60 ms against 40 ms prints 1.50x.
  std::printf("upload, body sent to OK:           median %.1f ms (%.2fx the flushed pipeline)\n",
              Median(sentToAnswer), Median(sentToAnswer) / Median(pipelineFlushed));
  std::printf("upload, connect to OK:             median %.1f ms (%.2fx the flushed pipeline)\n",
              Median(whole), Median(whole) / Median(pipelineFlushed));

  // The fault totals are divided by kRounds with integer division.
  std::printf("fresh pages touched: %ld by a pipeline run, %ld by the server for an upload (means)\n",
              pipelineFaults / kRounds, uploadFaults / kRounds);

  // Throughput: 8 uploads one after another against 2 clients of 4 each.
  // The same for the minimal pipeline shows what the machine allows at the moment (other load shares it).
  MinimalPipeline second;
  fs::create_directories(work / "pipeline2");
  const std::string secondFolder = (work / "pipeline2").string();
  // With 2 clients, 4 runs go to the second MinimalPipeline on its own thread, with its own
  // buffers and folder, while 4 run here; with 1 client all 8 run here.
  auto pipelines = [&](int clients) {
    const auto start = Clock::now();
    std::thread other;
    if (clients == 2)
      other = std::thread([&] {
        for (int i = 0; i < 4; ++i) second.Run(photo, secondFolder, true);
      });
    for (int i = 0; i < (clients == 2 ? 4 : 8); ++i) pipeline.Run(photo, pipelineFolder, true);
    if (other.joinable()) other.join();
    return Milliseconds(Clock::now() - start);
  };
  std::vector<double> ratios, pipelineRatios;
  for (int i = 0; i < 5; ++i) {
    const double sequential = RunConcurrently(client, 1, 8);
    const double concurrent = RunConcurrently(client, 2, 4);
    // Sequential time over concurrent time: 800 ms against 500 ms gives 1.6, that is more
    // throughput from two at once, while 1.0 means no gain.
    ratios.push_back(sequential / concurrent);
    const double pipelineSequential = pipelines(1);
    pipelineRatios.push_back(pipelineSequential / pipelines(2));
  }
  std::printf(
      "2 concurrent uploads: median %.2fx the sequential throughput (2 minimal pipelines at once: %.2fx)\n",
      Median(ratios), Median(pipelineRatios));

  // Peak memory of the server under 8 concurrent uploads (the peak is reset before each round).
  const long idle = StatusKilobytes(server, "VmRSS");
  long peak = 0;
  for (int i = 0; i < 3; ++i) {
    // Writing 5 to clear_refs resets the process's peak resident size, so the VmHWM read below
    // covers only the round that follows.
    std::ofstream("/proc/" + std::to_string(server) + "/clear_refs") << "5";
    RunConcurrently(client, 8, 1);
    peak = std::max(peak, StatusKilobytes(server, "VmHWM"));
  }
  std::printf(
      "server resident memory: %.1f MB idle after the runs, peak %.1f MB under 8 concurrent uploads\n",
      static_cast<double>(idle) / 1024.0, static_cast<double>(peak) / 1024.0);

  ::kill(server, SIGTERM);
  // SIGTERM ends the server's sigwait; waitpid reaps it before the work folder is removed.
  int status = 0;
  ::waitpid(server, &status, 0);
  fs::remove_all(work);
  return 0;
}
