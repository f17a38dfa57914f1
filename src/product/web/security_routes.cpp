/*
 * Lists which front method answers each security settings path and lets one such method be called
 * directly. The table is plain constant data: a caller walks the span, picks an entry and calls
 * its method pointer on a Front. The same handler may stand behind several patterns, as with the
 * two session paths.
 */
#include "product/web/security_routes.h"

namespace kwo::product::web {

std::span<const SecurityRoute> securityRoutes() {
  // Static, so the returned span stays valid after the call; a local array would leave it
  // dangling.
  static constexpr SecurityRoute kRoutes[] = {
      {"/api/v1/security/sessions", "handleSecuritySessions", &Front::handleSecuritySessions},
      {"/api/v1/security/sessions/", "handleSecuritySessions", &Front::handleSecuritySessions},
      {"/api/v1/security/sessions/revoke-others", "handleSecurityRevokeOtherSessions",
       &Front::handleSecurityRevokeOtherSessions},
      {"/api/v1/security/users", "handleUsers", &Front::handleUsers},
      {"/api/v1/security/users/", "handleUserDetail", &Front::handleUserDetail},
      {"/api/v1/security/2fa/setup", "handle2FASetup", &Front::handle2FASetup},
      {"/api/v1/security/2fa/confirm", "handle2FAConfirm", &Front::handle2FAConfirm},
      {"/api/v1/security/2fa/cancel", "handle2FACancel", &Front::handle2FACancel},
      {"/api/v1/security/2fa/disable", "handle2FADisable", &Front::handle2FADisable},
      {"/api/v1/security/beneficiaries", "handleBeneficiaries", &Front::handleBeneficiaries},
      {"/api/v1/security/beneficiaries/", "handleBeneficiaryDetail", &Front::handleBeneficiaryDetail},
      {"/api/v1/security/policy", "handlePolicy", &Front::handlePolicy},
      {"/api/v1/security/audit", "handleAuditLogs", &Front::handleAuditLogs},
      {"/api/v1/security/events", "handleSecurityEvents", &Front::handleSecurityEvents},
      {"/api/v1/security/api-keys", "handleAPIKeysManage", &Front::handleAPIKeysManage},
      {"/api/v1/security/api-keys/", "handleAPIKeyDetail", &Front::handleAPIKeyDetail},
  };
  return kRoutes;
}

// The request's path is not matched against the table here. The caller must pass the method that
// fits it, because several handlers cut their ID out of the path.
http::Response callFront(Front& front, FrontMethod method, http::Request& r) {
  http::Response w;
  (front.*method)(w, r);
  return w;
}

}  // namespace kwo::product::web
