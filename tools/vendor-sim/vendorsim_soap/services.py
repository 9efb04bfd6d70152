"""The services the client calls: service path -> operations.

The paths differ in case ("clientInfo" and "clientinfo") and are matched exactly,
as a real server would.
"""

SERVICES = {
    "/webservice/upgrade/KTVersionCheck": (
        "getKTUpgradeFileInfo",
        "getVersionDownloadURLList",
    ),
    "/webservice/clientInfo/KTClient": (
        "collectOfflineClientInfo",
        "checkAccount",
        "login",
        "recordCloudServiceUsingLog",
    ),
    "/webservice/ktcommon/KTBasic": (
        "getKTResourceDefinitionList",
        "getPatchFileFiles",
        "getProgramFiles",
    ),
    "/webservice/clientinfo/clientAccount": (
        "getKTUserGradeInfoByProductId",
        "checkAccountRTUserInfo",
        "logoutService",
    ),
}


def operations_of(path):
    """The operations served at `path`, or None for an unknown path."""
    return SERVICES.get(path)
