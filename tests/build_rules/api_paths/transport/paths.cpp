// The one home of server paths: allowed here.
const char* sessions_path = "/api/v2/sessions";
