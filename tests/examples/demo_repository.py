"""A small repository in several languages, built with git: a branch merged back, a rename, and
code whose words make each search's best answer plain."""
from __future__ import annotations

from pathlib import Path

from git_repos import GitRepo

SETTINGS_LOADER = '''"""Reading the application's settings."""
import tomllib


def load_settings_file(path):
    """Parse the TOML settings file at path into a dictionary of settings."""
    with open(path, "rb") as settings_file:
        return tomllib.load(settings_file)
'''

SETTINGS_LOADER_WITH_DEFAULTS = SETTINGS_LOADER + '''

DEFAULT_SETTINGS = {"port": 8080}


def load_settings_or_defaults(path):
    """The settings file when it exists, else the default settings."""
    try:
        return load_settings_file(path)
    except FileNotFoundError:
        return dict(DEFAULT_SETTINGS)
'''

SERVER_C = '''#include <netinet/in.h>
#include <sys/socket.h>

/* Open a listening TCP socket on the given port and return its descriptor. */
int open_listening_socket(int port) {
    int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    bind(descriptor, (struct sockaddr *)&address, sizeof address);
    listen(descriptor, 16);
    return descriptor;
}
'''

CART_JS = '''// The shopping cart of the web shop.
export function addItemToShoppingCart(cart, item) {
  const existing = cart.items.find((entry) => entry.sku === item.sku);
  if (existing) {
    existing.quantity += 1;
  } else {
    cart.items.push({ ...item, quantity: 1 });
  }
  return cart;
}
'''

CHECKSUM_GO = '''package tools

import "hash/crc32"

// ComputeChecksum returns the CRC-32 checksum of an uploaded file's bytes.
func ComputeChecksum(data []byte) uint32 {
	return crc32.ChecksumIEEE(data)
}
'''

TOKENIZER_RS = '''/// Split input text into whitespace separated tokens.
pub fn split_into_tokens(text: &str) -> Vec<&str> {
    text.split_whitespace().collect()
}
'''


class DemoRepository(GitRepo):
    def log(self, *paths: str) -> list[str]:
        """Commit subjects newest first, as git log lists them."""
        return self.git("log", "--format=%s", "--", *paths).splitlines()


def build(root: Path) -> DemoRepository:
    repo = DemoRepository(root, start=1_750_000_000)
    repo.commit("Initial import of the settings loader", {"config/loader.py": SETTINGS_LOADER,
                                                          "README.md": "# shop\n\nA small web shop.\n"})
    repo.git("checkout", "-q", "-b", "cart")
    repo.commit("Add the shopping cart to the web shop", {"web/cart.js": CART_JS})
    repo.git("checkout", "-q", "main")
    repo.commit("Listen for connections on a TCP socket", {"net/server.c": SERVER_C})
    repo.merge("cart", "Merge the shopping cart branch")
    repo.clock += 60
    repo.git("mv", "config/loader.py", "config/settings_loader.py")
    repo.git("commit", "-q", "-m", "Rename the settings loader")
    repo.commit("Compute a checksum of uploaded files", {"tools/checksum.go": CHECKSUM_GO})
    repo.commit("Tokenize input text in Rust", {"src/tokenizer.rs": TOKENIZER_RS})
    repo.commit("Fall back to default settings when the file is missing",
                {"config/settings_loader.py": SETTINGS_LOADER_WITH_DEFAULTS})
    return repo
