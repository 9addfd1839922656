/* The start-up code of zig's mingw-w64 run time is not compiled with hidden visibility, and zig's
 * linker exports every such symbol of a DLL that names no export of its own (its driver takes no
 * --exclude-all-symbols). These linker directives keep them out of the plug-in's export table;
 * the plugin-exports test fails when another one appears. */
__asm__(".section .drectve,\"yni\"\n"
        ".ascii \" -exclude-symbols:_CRT_INIT,_CRT_MT,_FindPESection,_FindPESectionByName\"\n"
        ".ascii \" -exclude-symbols:_FindPESectionExec,_GetPEImageBase\"\n"
        ".ascii \" -exclude-symbols:_IsNonwritableInCurrentImage,_ValidateImageBase\"\n"
        ".ascii \" -exclude-symbols:__RUNTIME_PSEUDO_RELOC_LIST_END__\"\n"
        ".ascii \" -exclude-symbols:__RUNTIME_PSEUDO_RELOC_LIST__,___chkstk_ms\"\n"
        ".ascii \" -exclude-symbols:___w64_mingwthr_add_key_dtor\"\n"
        ".ascii \" -exclude-symbols:___w64_mingwthr_remove_key_dtor,__chkstk,__do_global_ctors\"\n"
        ".ascii \" -exclude-symbols:__do_global_dtors,__dyn_tls_init,__dyn_tls_init_callback\"\n"
        ".ascii \" -exclude-symbols:__main,__mingw_GetSectionCount\"\n"
        ".ascii \" -exclude-symbols:__mingw_GetSectionForAddress,__mingw_TLScallback\"\n"
        ".ascii \" -exclude-symbols:__mingw_app_type,__mingw_enum_import_library_names\"\n"
        ".ascii \" -exclude-symbols:__mingw_initltsdrot_force,__mingw_initltsdyn_force\"\n"
        ".ascii \" -exclude-symbols:__mingw_initltssuo_force,__mingw_module_is_dll\"\n"
        ".ascii \" -exclude-symbols:__native_dllmain_reason,__native_startup_lock\"\n"
        ".ascii \" -exclude-symbols:__native_startup_state,__native_vcclrit_reason,__tlregdtor\"\n"
        ".ascii \" -exclude-symbols:__xc_a,__xc_z,__xi_a,__xi_z,__xl_a,__xl_c,__xl_d,__xl_z\"\n"
        ".ascii \" -exclude-symbols:_alloca,_tls_end,_tls_index,_tls_start,_tls_used,fpreset\"\n"
        ".ascii \" -exclude-symbols:pcinit\"\n"
        ".text");
