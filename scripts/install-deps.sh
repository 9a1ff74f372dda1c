#!/usr/bin/env bash
# The one list of every package the project builds, tests and runs with (Debian 12).
# Installs only what is missing, so a second run is fast and needs no network.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # formatting and static checks (scripts/format, scripts/tidy)
  clang-format-14 clang-tidy-14
  # build speed: the mold linker; ccache for repeated builds (-DORVANE_CCACHE=ON)
  mold ccache
  # libraries the system links
  protobuf-compiler libprotobuf-dev libmbedtls-dev zlib1g-dev libcurl4-openssl-dev
  libsqlite3-dev nlohmann-json3-dev
  # drawing (platform/graphics): blend modes, masks and PNG reading; PNG writing; JPEG
  libcairo2-dev libpng-dev libjpeg62-turbo-dev
  # the static archives the host links (cmake/StaticArchives.cmake) beyond those of the packages
  # above: those of cairo's own libraries, and g++ 12's libstdc++ and libgcc
  libpixman-1-dev libfontconfig-dev libfreetype-dev libexpat1-dev libbrotli-dev
  libstdc++-12-dev libgcc-12-dev
  # tests, benchmarks and the peers they run against
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libcpp-httplib-dev
  # TLS roots for libcurl
  ca-certificates
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
