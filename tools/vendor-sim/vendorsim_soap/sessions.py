"""Accounts and web sessions: the login and the two account checks, and the check of
the session that every other call must carry.

Scenario keys (all optional):

    "accounts": {"<user name>": "<stored password>" | {"password": "<stored password>",
                 "accountName": .., "email": .., "nickname": ..}, ...}
        The stored password form is the MD5 text of the typed password, compared
        exactly. With this key the server answers login, checkAccount and
        checkAccountRTUserInfo itself.
    "login_failure": "invalid" (default: a login answer with isValidated false) or
        "fault" (the account fault below)
    "account_fault": the fault text for a wrong account (a server message)
    "session": {
        "required": true,            calls other than the login and the account checks
                                     must carry a session the login handed out
        "cookie_name": "JSESSIONID",
        "valid_calls": n,            a session serves n checked calls, then expires
        "preissued": ["id", ..],     sessions valid from the start
        "expired_fault": text        the fault text of an expired or missing session
    }

A login that succeeds sets a new session cookie ("<name>=<id>; Path=/").
"""

import secrets
import threading
from datetime import datetime, timezone

ACCOUNT_OPERATIONS = ("login", "checkAccount", "checkAccountRTUserInfo")

DEFAULT_ACCOUNT_FAULT = "KTInfoTip::1003&&&&登录失败&&用户名或密码错误，请重新输入。"
DEFAULT_EXPIRED_FAULT = "KTInfoTip::1002&&&&会话过期&&登录已过期，正在重新登录。"


def _fields(pairs):
    """{name: value} of a record's leaf children ([name, text] pairs)."""
    return {name: value for name, value in pairs if isinstance(value, str)}


def _server_fault(text):
    return {"fault": {"code": "Server", "string": text}}


class Sessions:
    def __init__(self, data):
        self._accounts = data.get("accounts")
        self._login_failure = data.get("login_failure", "invalid")
        self._account_fault = data.get("account_fault", DEFAULT_ACCOUNT_FAULT)
        session = data.get("session", {})
        self._required = bool(session.get("required", False))
        self._cookie_name = session.get("cookie_name", "JSESSIONID")
        self._valid_calls = session.get("valid_calls")
        self._expired_fault = session.get("expired_fault", DEFAULT_EXPIRED_FAULT)
        self._lock = threading.Lock()
        self._issued = 0
        # session id -> checked calls left (None: no limit)
        self._live = {sid: self._valid_calls for sid in session.get("preissued", [])}

    def handles(self, operation):
        return self._accounts is not None and operation in ACCOUNT_OPERATIONS

    def check(self, operation, header):
        """The expired-session answer when `operation` needs a session the request
        does not carry, else None."""
        if not self._required or operation in ACCOUNT_OPERATIONS:
            return None
        sid = dict((name, value) for name, value in header if isinstance(value, str)).get("KTSessionId")
        with self._lock:
            left = self._live.get(sid, 0) if sid is not None else 0
            if sid not in self._live or left == 0:
                return _server_fault(self._expired_fault)
            if left is not None:
                self._live[sid] = left - 1
        return None

    def _account(self, username, password):
        """The account's details when the user name and stored password match."""
        entry = (self._accounts or {}).get(username)
        if entry is None:
            return None
        if isinstance(entry, str):
            entry = {"password": entry}
        return entry if entry.get("password") == password else None

    def _new_session(self):
        with self._lock:
            self._issued += 1
            sid = "S%03d%s" % (self._issued, secrets.token_hex(8).upper())
            self._live[sid] = self._valid_calls
        return sid

    def answer(self, operation, body):
        if operation == "login":
            params = {}
            for name, value in body:
                if name == "KTLoginParam" and isinstance(value, list):
                    params = _fields(value)
            return self._login(params)
        fields = _fields(body)
        account = self._account(fields.get("username"), fields.get("password"))
        if operation == "checkAccount":
            return {"return": account is not None}
        if account is None:
            return _server_fault(self._account_fault)
        name = account.get("accountName", fields.get("username"))
        return {"return": {
            "accountName": name,
            "email": account.get("email", "%s@example.com" % name),
            "isInnerTestAccount": False,
            "KTClientFunctionStatusList": [{"available": True, "functionName": "upgrade"}],
            "KTUserVIPGradeInfo": {
                "enterpriseCloudServiceDetails": "",
                "hasCurrentProductOnlineService": True,
                "hasEnterpriseCloudService": False,
                "isCurrentProductVIP": False,
                "personalCloudServiceDetails": "",
                "vipGrade": 0,
            },
            "nickname": account.get("nickname", name),
        }}

    def _login(self, params):
        username = params.get("username")
        account = self._account(username, params.get("password"))
        if account is None:
            if self._login_failure == "fault":
                return _server_fault(self._account_fault)
            return {"return": {"accountName": username, "isValidated": False}}
        sid = self._new_session()
        now = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        return {
            "return": {
                "accountName": account.get("accountName", username),
                "isValidated": True,
                "serverTime": now,
                "sessionExpiredTime": 1800,
            },
            "set_cookie": "%s=%s; Path=/" % (self._cookie_name, sid),
        }
