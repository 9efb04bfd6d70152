"""The resource definitions of the basic service.

Scenario key "resources": a list of {"description", "resourceName",
"resourceURIPrefix"}, or true for the built-in list, whose download-report address
points at this server ("/report/KTUpgradePackageDownloadLog").
"""


def builtin(port, scheme):
    base = "%s://127.0.0.1:%d" % (scheme, port)
    return [
        {
            "description": "升级包下载日志",
            "resourceName": "KTUpgradePackageDownloadLog",
            "resourceURIPrefix": base + "/report/KTUpgradePackageDownloadLog",
        },
        {
            "description": "帮助中心",
            "resourceName": "KTHelpCenter",
            "resourceURIPrefix": base + "/help/",
        },
    ]


class Resources:
    def __init__(self, data, port, scheme="http"):
        value = data.get("resources")
        self._list = builtin(port, scheme) if value is True else value

    def handles(self, operation):
        return operation == "getKTResourceDefinitionList" and self._list is not None

    def answer(self, _operation, _body):
        return {"return": self._list}
