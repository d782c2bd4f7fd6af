# curl against the demo appliance's web front, for the walk and the demo shell
# (sourced; runs inside the demo's namespace, where kiv-demo-appliance set
# KIV_DEMO_ADDRESS, KIV_DEMO_CA and KIV_DEMO_LOGS).
#
#   api METHOD PATH [BODY]   one request; prints it and the answer, shortened,
#                            and leaves STATUS, BODY and HEADERS behind
#   signin PATH BODY         a fresh anonymous session, then setup or login with
#                            it; COOKIE and CSRF then hold the signed-in session

DEMO_URL="https://$KIV_DEMO_ADDRESS"
DEMO_USER=admin
DEMO_PASSWORD="correct horse battery"
COOKIE=""
CSRF=""
STATUS=""
BODY=""
HEADERS=""
# Quiet requests (polling) print nothing.
DEMO_QUIET=""

_demo_tmp=$(mktemp -d /run/kiv-demo/curl.XXXXXX)

# Long answers are cut to one line of this many characters.
_demo_short() {
  local text=${1//$'\n'/ }
  if [ ${#text} -gt 200 ]; then text="${text:0:200}…(${#text} bytes)"; fi
  printf '%s' "$text"
}

api() {
  local method=$1 path=$2 body=${3:-}
  [ -n "$body" ] || body='{}'
  local args=(-sS --cacert "$KIV_DEMO_CA" -D "$_demo_tmp/head" -o "$_demo_tmp/body" -w '%{http_code}'
              -X "$method")
  [ -n "$COOKIE" ] && args+=(-H "Cookie: __Host-kiv-session=$COOKIE")
  if [ "$method" != GET ]; then
    args+=(-H "Origin: $DEMO_URL" -H "X-CSRF-Token: $CSRF" -H "Content-Type: application/json"
           --data-binary "$body")
  fi
  if [ -z "$DEMO_QUIET" ]; then
    [ "$method" != GET ] || body=""
    # The password never reaches the screen.
    local shown=${body//\"password\":\"$DEMO_PASSWORD\"/\"password\":\"********\"}
    printf '  → %s %s %s\n' "$method" "$path" "$(_demo_short "$shown")"
  fi
  STATUS=$(curl "${args[@]}" "$DEMO_URL$path") || STATUS=000
  BODY=$(cat "$_demo_tmp/body" 2>/dev/null || true)
  HEADERS=$(tr -d '\r' < "$_demo_tmp/head" 2>/dev/null || true)
  if [ -z "$DEMO_QUIET" ]; then
    printf '  ← %s %s\n' "$STATUS" "$(_demo_short "$BODY")"
  fi
}

# A member of the last answer's JSON body by its path of names, such as
# "member transaction id"; empty when absent.
member() {
  python3 -c '
import json, sys
try:
    v = json.loads(sys.argv[1])
    for k in sys.argv[2:]:
        v = v[k]
except Exception:
    sys.exit(0)
print(v if isinstance(v, str) else json.dumps(v))' "$BODY" "$@"
}

# The session the last answer set: cookie from Set-Cookie, token from the body.
_demo_session() {
  COOKIE=$(printf '%s\n' "$HEADERS" | sed -n 's/^[Ss]et-[Cc]ookie: __Host-kiv-session=\([A-Z2-7]*\);.*/\1/p' | tail -1)
  CSRF=$(member csrfToken)
}

signin() {
  local path=$1 body=$2
  COOKIE=""
  CSRF=""
  api GET /api/status
  [ "$STATUS" = 200 ] || return 1
  _demo_session
  api POST "$path" "$body"
  [ "$STATUS" = 200 ] || return 1
  _demo_session
  [ -n "$COOKIE" ] && [ -n "$CSRF" ]
}

credentials() {
  printf '{"username":"%s","password":"%s"}' "$DEMO_USER" "$DEMO_PASSWORD"
}
