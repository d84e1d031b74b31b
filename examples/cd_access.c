typedef int cd_access_placeholder;
