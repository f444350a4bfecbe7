#include <cstdio>
int main() { std::puts("zelvora " ZELVORA_VERSION); }
