# Sourced by the scripts: finds an interpreter of a minor version through pyenv.

pyenv_python() {  # newest pyenv interpreter of minor version $1, e.g. 3.6
    local version
    version=$(pyenv versions --bare 2>/dev/null | grep -E "^${1//./\\.}(\.[0-9]+)?$" | sort -V | tail -n 1)
    [ -n "$version" ] || { echo "no Python $1 in pyenv; set the interpreter by its variable" >&2; return 1; }
    echo "$(pyenv prefix "$version")/bin/python$1"
}
