#define _GNU_SOURCE
/* The pipe's floor for the stdio benchmark: reads JSON-RPC requests one a
 * line and answers each at once with the same canned result, carrying the
 * request's id back so the client can match it. No JSON reading beyond the
 * id, no threads, one read and one write a request. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* One result that passes as initialize, tools/list and tools/call reply. */
static const char kResult[] =
    "{\"protocolVersion\":\"2025-06-18\",\"capabilities\":{\"tools\":{}},"
    "\"serverInfo\":{\"name\":\"canned\",\"version\":\"1\"},"
    "\"tools\":[{\"name\":\"tasks_list\"},{\"name\":\"query_pools\"},{\"name\":\"query_datasets\"}],"
    "\"content\":[{\"type\":\"text\",\"text\":\"{\\n  \\\"tasks\\\": [],\\n  \\\"count\\\": 0\\n}\"}],"
    "\"isError\":false}";

static char in[1 << 20];
static char out[1 << 16];

static void answer(const char* line, size_t n) {
  const char* id = memmem(line, n, "\"id\":", 5);
  if (id == NULL) return; /* a notification */
  id += 5;
  const char* end = id;
  while (end < line + n && *end != ',' && *end != '}') end++;
  size_t len = (size_t)snprintf(out, sizeof out, "{\"jsonrpc\":\"2.0\",\"id\":%.*s,\"result\":%s}\n", (int)(end - id),
                                id, kResult);
  for (size_t done = 0; done < len;) {
    ssize_t w = write(1, out + done, len - done);
    if (w <= 0) _exit(1);
    done += (size_t)w;
  }
}

int main(void) {
  size_t have = 0;
  for (;;) {
    ssize_t r = read(0, in + have, sizeof in - have);
    if (r <= 0) return 0;
    have += (size_t)r;
    char* start = in;
    char* nl;
    while ((nl = memchr(start, '\n', have - (size_t)(start - in))) != NULL) {
      answer(start, (size_t)(nl - start));
      start = nl + 1;
    }
    have -= (size_t)(start - in);
    memmove(in, start, have);
    if (have == sizeof in) have = 0; /* a line over the buffer: dropped */
  }
}
