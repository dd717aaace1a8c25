/* The floor of a not-due call on an etcd record: a plain C program that makes the same
 * linearizable read through etcd's JSON gateway with libcurl, and only looks for the key
 * in the answer.
 *   etcd_floor <base URL> <key in base64>
 * Status 1 when the key is there (the record a not-due call would read), 255 otherwise. */
#include <curl/curl.h>
#include <stdio.h>
#include <string.h>

static char answer[65536];
static size_t answer_length;

static size_t keep(char* data, size_t size, size_t count, void* context) {
  size_t length = size * count;
  (void)context;
  if (answer_length + length >= sizeof answer) return 0;
  memcpy(answer + answer_length, data, length);
  answer_length += length;
  answer[answer_length] = '\0';
  return length;
}

int main(int argc, char** argv) {
  char url[512], body[512];
  struct curl_slist* headers;
  CURL* curl;
  CURLcode result;
  if (argc != 3) return 2;
  snprintf(url, sizeof url, "%s/v3/kv/range", argv[1]);
  snprintf(body, sizeof body, "{\"key\":\"%s\",\"serializable\":false}", argv[2]);
  curl = curl_easy_init();
  headers = curl_slist_append(NULL, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  result = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result == CURLE_OK && strstr(answer, "\"kvs\"") != NULL ? 1 : 255;
}
